// CHIF::Channel: the scoped holder of one host channel handle. It owns the
// handle it created (and closes it), or borrows one it was given.
#pragma once
#include "channel/chif.h"

namespace CHIF {

class Channel {
 public:
  // Creates a channel of the given type and owns it.
  explicit Channel(int channelType);
  // Wraps a handle without owning it.
  explicit Channel(HCHANNEL handle = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int Close();
  // Stamps the next request sequence number and exchanges the packets.
  int Exchange(CHIFHDR* request, CHIFHDR* response, int responseLength, int timeoutMs);
  // The controller generation (cached for the process); 0 when unknown.
  int GetGeneration();

  HCHANNEL hChannel = nullptr;
  int status = 0;
  bool closeTheHandle = false;

 private:
  int Create(int channelType);
};

}  // namespace CHIF
