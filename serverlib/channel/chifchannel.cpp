/*
 * Ties a channel handle to an object's lifetime, with closeTheHandle deciding whether Close really
 * closes it.
 */
#include "channel/chifchannel.h"

#include "base/debuglog.h"

namespace CHIF {

Channel::Channel(int channelType) {
  QV_DBG_INFO("CHIF::Channel consturctor start\n");
  Create(channelType);
  QV_DBG_INFO("CHIF::Channel consturctor end\n");
}

Channel::Channel(HCHANNEL handle) : hChannel(handle) {
  QV_DBG_INFO("CHIF::Channel consturctor empty channel object\n");
}

Channel::~Channel() { Close(); }

int Channel::Create(int channelType) {
  QV_DBG_INFO("CHIF::Channel Create() start\n");
  // An owned handle is closed before it is replaced; a borrowed one stays open for its owner.
  Close();
  QV_DBG_INFO("CHIF::Channel calling ChifCreateSpecial() \n");
  status = ChifCreateSpecial(&hChannel, unsigned(channelType));
  closeTheHandle = hChannel != nullptr;
  QV_DBG_INFO("CHIF::Channel Create() end\n");
  return status;
}

int Channel::Close() {
  QV_DBG_INFO("CHIF::Channel Close(): start\n");
  int rc = CHIFERR_Success;
  if (hChannel) {
    QV_DBG_INFO("CHIF::Channel this->hChannel is Not NULL\n");
    if (!closeTheHandle) {
      QV_DBG_INFO("CHIF::Channel this->closeTheHandle is FALSE\n");
      // A borrowed handle is refused and kept, so the object can still use it after this result.
      rc = CHIFERR_NotSupported;
    } else {
      QV_DBG_INFO("CHIF::Channel caliing - ChifClose()\n");
      rc = ChifClose(hChannel);
      // Cleared whatever ChifClose returned, so a second Close or the destructor does not pass the
      // same handle again.
      hChannel = nullptr;
      closeTheHandle = false;
    }
  }
  status = rc;
  QV_DBG_INFO("CHIF::Channel Close(): end\n");
  return rc;
}

}  // namespace CHIF
