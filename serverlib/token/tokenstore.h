// Kep::VNIC::TPMUtilityCFGImpl: the application-token store. Each host
// application keeps its tokens in "AppToken.dat" of the vital directory that
// the last four characters of its id select:
//   "00b5" -> "/opt/keprest/vital/"   "bde9" -> "/opt/wqsdv/vital/"
//   "06f8" -> "/opt/vup/vital/"
// The file is empty (no token yet) or one AppTokenFixedBlob; it must exist
// before the first save (the library never creates it). A damaged file reads
// as holding no token; the next save copies it to a root-only file beside it
// ("AppToken.dat.damaged-" and the time) and writes a fresh record that keeps
// the damaged one's IV, key and every token slot that still reads whole.
//
// Every operation reads the file afresh. Changes are written to a new file in
// the same directory and renamed over the old one, under an exclusive lock on
// the directory that every process takes (readers take it shared), so an
// interrupted write or two writers at once lose no token. The file is trusted
// only when it is a regular file owned by root and not writable by group or
// others.
#pragma once
#include <vector>

#include "token/apptokenblob.h"
#include "token/tpmutility.h"

namespace Kep::VNIC {

class TPMUtilityCFGImpl : public TPMUtility {
 public:
  TPMUtilityCFGImpl() = default;
  ~TPMUtilityCFGImpl() override;

  void SaveAppToken(SaveAppTokenRespForm& form) override;
  void RetrieveAppToken(RetrieveAppTokenRespForm& form) override;
  void RemoveAppToken(RemoveAppTokenRespForm& form) override;
  void GetAppIdsInBlob(TPMResponseForm& form, std::vector<String>& ids) override;

  void GetVitalFilePath(const String& hostAppId, String& path);
  bool IsValidFilePath(const String& hostAppId, const String& path);
  int ReadVitalFile(const String& hostAppId, std::vector<uint8_t>& data);
  int WriteVitalFile(const String& hostAppId, const std::vector<uint8_t>& data);
  // A damaged record (cut short, broken markers) reads as no record, with
  // one error line; its bytes go to damaged (left empty for any other file).
  int FetchBlob(const String& hostAppId, AppTokenFixedBlob& blob, bool& found,
                std::vector<uint8_t>* damaged = nullptr);
};

// Tests: called with the new file's path after it is written and before it is
// renamed into place (null: none).
void SetVitalWriteHookForTesting(void (*hook)(const char* tempPath));

}  // namespace Kep::VNIC
