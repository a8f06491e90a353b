#include "token/tokenstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <unordered_map>

#include "platform/hostroot.h"
#include "platform/clock.h"
#include "base/qvbuffer.h"
#include "base/qvfile.h"
#include "base/qvsrvrc.h"

namespace Kep::VNIC {

namespace {

constexpr char kFileName[] = "AppToken.dat";

const std::unordered_map<std::string, std::string> kVitalDirectories = {
    {"00b5", "/opt/keprest/vital/"},
    {"bde9", "/opt/wqsdv/vital/"},
    {"06f8", "/opt/vup/vital/"},
};

void (*g_writeHook)(const char*) = nullptr;

TpmLog Log(const String& hostAppId, const char* function) {
  return TpmLog(hostAppId, String::Borrow("TPMUtilityCFGImpl"), String::Borrow(function));
}

String Generic(const std::exception& e) { return String("Generic Exception ") + e.what(); }

// Inside a catch block: logs the exception being handled, one not derived
// from std::exception as the text unknown.
void LogCaught(const TpmLog& log, const char* unknown) {
  try {
    throw;
  } catch (const std::exception& e) {
    log.Error(Generic(e));
  } catch (...) {
    log.Error(unknown);
  }
}

const std::string* VitalDirectory(const String& hostAppId) {
  auto it = kVitalDirectories.find(AppIdTail(hostAppId).c_str());
  return it == kVitalDirectories.end() ? nullptr : &it->second;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The lock every process takes on the vital directory for the span of one
// store operation: shared to read, exclusive to change the file.
class StoreLock {
 public:
  StoreLock(const String& hostAppId, bool exclusive) {
    const std::string* dir = VitalDirectory(hostAppId);
    if (dir == nullptr) return;
    fd_ = ::open(qvsrv::host::HostPath(*dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// A token file is trusted when it is a regular file owned by root that
// neither group nor others may write.
bool Trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the application's record file to read and checks that it may be
// trusted: QVSRV_RC_Success with file (its path on the host), fd and st set,
// else the failure, logged.
int OpenVitalFile(TPMUtilityCFGImpl& store, const TpmLog& log, const String& hostAppId, std::string& file, Fd& fd,
                  struct stat& st) {
  String path;
  store.GetVitalFilePath(hostAppId, path);
  if (!store.IsValidFilePath(hostAppId, path)) {
    log.Error("TPM_InvalidVitalFilePath");
    return QVSRV_RC_InvalidVitalFilePath;
  }
  file = qvsrv::host::HostPath(path.c_str());
  fd.reset(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    log.Error("TPM_VitalFileOpenFailed");
    return QVSRV_RC_VitalFileOpenFailed;
  }
  if (!Trusted(st)) {
    log.Error("Vital File not owned by root or writable by others: TPM_VitalFileOpenFailed");
    return QVSRV_RC_VitalFileOpenFailed;
  }
  return QVSRV_RC_Success;
}

// New files of earlier writes that never reached their rename; only called
// while the exclusive lock is held, when no other writer can be at work.
void RemoveStaleTempFiles(const std::string& dir) {
  RemoveStaleSaveCopies(dir, std::string(kFileName) + ".", 6, nullptr, false);
}

// Reads the record for one operation; false when the operation ends here with
// its result set: the read failed, or no record exists and one is needed (a
// damaged record counts as none; its own line says so).
bool FetchFor(TPMUtilityCFGImpl& store, TPMResponseForm& form, const TpmLog& log, AppTokenFixedBlob& blob,
              bool& found, bool needRecord, std::vector<uint8_t>* damaged = nullptr) {
  std::vector<uint8_t> bytes;
  int rc = store.FetchBlob(form.hostAppId, blob, found, &bytes);
  const bool spoilt = !bytes.empty();
  if (damaged) *damaged = std::move(bytes);
  if (rc != 0) {
    form.result = rc;
    log.Error("FetchBlob failed");
    return false;
  }
  if (!found && needRecord) {
    form.result = QVSRV_RC_Success;
    if (!spoilt) log.Info("No Blob Found!");
    return false;
  }
  return true;
}

// Copies a damaged record file to a new root-only file beside it,
// "AppToken.dat.damaged-YYYYMMDD-HHMMSS" (a count added when the name is
// taken), before a fresh record replaces it. Only called under the exclusive
// lock. False, with nothing left behind, when the copy cannot be made.
bool SetAside(TPMUtilityCFGImpl& store, const TpmLog& log, const String& hostAppId) {
  std::string file;
  Fd in;
  struct stat st {};
  if (OpenVitalFile(store, log, hostAppId, file, in, st) != QVSRV_RC_Success) return false;
  time_t now = qvsrv::clk::Wall();
  struct tm tm {};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside;
  Fd out;
  for (int n = 0; n < 100 && out.get() < 0; ++n) {
    aside = file + ".damaged-" + stamp + (n > 0 ? "-" + std::to_string(n) : std::string());
    out.reset(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  const bool created = out.get() >= 0;
  bool ok = created && ::fchown(out.get(), st.st_uid, st.st_gid) == 0 && ::fchmod(out.get(), 0600) == 0;
  uint8_t buffer[4096];
  while (ok) {
    ssize_t r = ::read(in.get(), buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    ok = WriteAll(out.get(), buffer, size_t(r));
  }
  ok = ok && ::fsync(out.get()) == 0;
  if (out.get() >= 0) ok = ::close(out.release()) == 0 && ok;
  std::string name = aside.substr(aside.rfind('/') + 1);
  if (!ok) {
    if (created) ::unlink(aside.c_str());
    log.Error(String("Damaged record could not be set aside as ") + name.c_str() + ": TPM_VitalFileWriteFailed");
    return false;
  }
  log.Error(String("Damaged record set aside as ") + name.c_str() + "; a new record is written");
  return true;
}

// One operation on a stored record, under the directory lock (exclusive to
// change the file): the record is read, and step(blob) runs unless the read
// failed or no record exists. A std::exception ends it with
// QVSRV_RC_ExceptionCaught.
template <class Step>
void OnRecord(TPMUtilityCFGImpl& store, TPMResponseForm& form, const TpmLog& log, bool exclusive, Step step) {
  try {
    StoreLock lock(form.hostAppId, exclusive);
    AppTokenFixedBlob blob;
    bool found = false;
    if (!FetchFor(store, form, log, blob, found, true)) return;
    step(blob);
  } catch (const std::exception& e) {
    form.result = QVSRV_RC_ExceptionCaught;
    log.Error(Generic(e));
  }
}

// The token encryption with the record's key and IV.
void Crypt(TPMUtility& utility, EncryptDecryptResponseForm& crypt, const String& hostAppId,
           const AppTokenFixedBlob& blob, const ByteVector& salt, const ByteVector& input, bool encrypt) {
  crypt.hostAppId = hostAppId;
  crypt.aesKey = blob.GetAesKey();
  crypt.iv = blob.GetIV();
  crypt.salt = salt;
  crypt.input = input;
  crypt.encrypt = encrypt ? 1 : 0;
  utility.EncryptDecrypt(crypt);
}

}  // namespace

void SetVitalWriteHookForTesting(void (*hook)(const char*)) { g_writeHook = hook; }

void TPMUtility::Create(std::unique_ptr<TPMUtility>& out) { out = std::make_unique<TPMUtilityCFGImpl>(); }

TPMUtilityCFGImpl::~TPMUtilityCFGImpl() = default;

void TPMUtilityCFGImpl::GetVitalFilePath(const String& hostAppId, String& path) {
  const std::string* dir = VitalDirectory(hostAppId);
  if (dir == nullptr) {
    Log(hostAppId, "GetVitalFilePath").Error("Vital Path Mapping Not Found for hostApp");
    return;
  }
  path = String((*dir + kFileName).c_str());
}

bool TPMUtilityCFGImpl::IsValidFilePath(const String& hostAppId, const String& path) {
  TpmLog log = Log(hostAppId, "IsValidFilePath");
  if (path.IsEmpty()) {
    log.Error("FilePath is empty");
    return false;
  }
  log.Info(String("File Path is: ") + path);
  struct stat st {};
  return ::stat(qvsrv::host::HostPath(path.c_str()).c_str(), &st) == 0;
}

int TPMUtilityCFGImpl::ReadVitalFile(const String& hostAppId, std::vector<uint8_t>& data) {
  TpmLog log = Log(hostAppId, "ReadVitalFile");
  try {
    data.clear();
    std::string file;
    Fd fd;
    struct stat st {};
    int rc = OpenVitalFile(*this, log, hostAppId, file, fd, st);
    if (rc != QVSRV_RC_Success) return rc;
    if (st.st_size < 0) {
      log.Error("Unable to Determine fileSize: TPM_VitalFileReadFailed");
      return QVSRV_RC_VitalFileReadFailed;
    }
    // More than one record's limit is refused by the parser; reading one byte
    // past the limit is enough to tell.
    size_t want = std::min<size_t>(size_t(st.st_size), AppTokenFixedBlob::kMaxRecord + 1);
    data.resize(want);
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::read(fd.get(), data.data() + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        data.clear();
        log.Error("Read Blob Failed: TPM_VitalFileReadFailed");
        return QVSRV_RC_VitalFileReadFailed;
      }
      if (r == 0) break;
      got += size_t(r);
    }
    if (got != want) {
      data.clear();
      log.Error("Vital File in bad state, TPM_VitalFileReadFailed");
      return QVSRV_RC_VitalFileReadFailed;
    }
    return QVSRV_RC_Success;
  } catch (...) {
    LogCaught(log, "Unknown Exception ");
  }
  return QVSRV_RC_ExceptionCaught;
}

int TPMUtilityCFGImpl::WriteVitalFile(const String& hostAppId, const std::vector<uint8_t>& data) {
  TpmLog log = Log(hostAppId, "WriteVitalFile");
  std::string temp;
  try {
    std::string file;
    struct stat st {};
    {
      Fd old;
      int rc = OpenVitalFile(*this, log, hostAppId, file, old, st);
      if (rc != QVSRV_RC_Success) return rc;
    }
    std::string dir = file.substr(0, file.rfind('/') + 1);
    RemoveStaleTempFiles(dir);
    std::vector<char> name(file.begin(), file.end());
    for (char c : std::string(".XXXXXX")) name.push_back(c);
    name.push_back('\0');
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      log.Error("TPM_VitalFileOpenFailed");
      return QVSRV_RC_VitalFileOpenFailed;
    }
    temp = name.data();
    bool ok = ::fchown(fd.get(), st.st_uid, st.st_gid) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) == 0 &&
              WriteAll(fd.get(), data.data(), data.size()) && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && g_writeHook) g_writeHook(temp.c_str());
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
      ::unlink(temp.c_str());
      log.Error("QVSRV_RC_VitalFileWriteFailed");
      return QVSRV_RC_VitalFileWriteFailed;
    }
    temp.clear();
    SyncDirectory(dir);
    return QVSRV_RC_Success;
  } catch (...) {
    LogCaught(log, "Unknown Exception");
  }
  if (!temp.empty()) ::unlink(temp.c_str());
  return QVSRV_RC_ExceptionCaught;
}

int TPMUtilityCFGImpl::FetchBlob(const String& hostAppId, AppTokenFixedBlob& blob, bool& found,
                                 std::vector<uint8_t>* damaged) {
  TpmLog log = Log(hostAppId, "FetchBlob");
  if (damaged) damaged->clear();
  std::vector<uint8_t> data;
  int rc = ReadVitalFile(hostAppId, data);
  if (rc != 0) {
    log.Error("ReadVitalFile Failed");
    return rc;
  }
  found = false;
  if (data.empty()) return QVSRV_RC_Success;
  const char* reason = nullptr;
  if (blob.ParseFixedBlob(hostAppId, data, &reason)) {
    found = true;
    return QVSRV_RC_Success;
  }
  // A damaged record holds no token that can be read back; it stays until
  // the next save sets it aside.
  if (damaged) *damaged = std::move(data);
  log.Error(String("TPM_ParseBlobError: ") + reason + ": damaged record in " + kFileName +
            ", no token read; the next save sets it aside");
  return QVSRV_RC_Success;
}

void TPMUtilityCFGImpl::SaveAppToken(SaveAppTokenRespForm& form) {
  TpmLog log = Log(form.hostAppId, "SaveAppToken");
  try {
    StoreLock lock(form.hostAppId, true);
    AppTokenFixedBlob blob;
    bool found = false;
    std::vector<uint8_t> damaged;
    if (!FetchFor(*this, form, log, blob, found, false, &damaged)) return;
    if (!damaged.empty()) {
      // The tokens of the records that still read whole go into the new one.
      size_t carried = blob.CarryWholeSlots(damaged);
      SecureZeroMemory(damaged.data(), damaged.size());
      if (!SetAside(*this, log, form.hostAppId)) {
        form.result = QVSRV_RC_VitalFileWriteFailed;
        return;
      }
      if (carried > 0) {
        found = true;
        log.Info(String::FromFormat("%zu whole token records carried into the new record", carried));
      }
    }
    if (!found) {
      ConnectTPM(form.hostAppId);
      std::vector<uint8_t> iv = Tpm().GetRandom(16);
      std::vector<uint8_t> key = Tpm().GetRandom(32);
      DisconnectTPM(form.hostAppId);
      bool ok = blob.Initialize(form.hostAppId, iv, key);
      SecureZeroMemory(key.data(), key.size());
      if (!ok) {
        form.result = QVSRV_RC_GeneralFailure;
        log.Error("Init Blob Initialize Failed");
        return;
      }
    }
    EncryptDecryptResponseForm crypt;
    Crypt(*this, crypt, form.hostAppId, blob, form.salt, form.appToken, true);
    if (crypt.result != 0) {
      form.result = QVSRV_RC_EncryptDecryptFailed;
      log.Error("TPM_EncryptDecryptFailed");
      return;
    }
    int rc = blob.SetAppToken(form.hostAppId, crypt.output);
    if (rc != 0) {
      form.result = rc;
      log.Error("SetAppToken Failed");
      return;
    }
    rc = WriteVitalFile(form.hostAppId, blob.Bytes());
    form.result = rc;
    if (rc != 0) {
      log.Error("WriteVitalFile Failed");
      return;
    }
    log.Info("Success");
  } catch (const std::exception& e) {
    if (IsConnected()) DisconnectTPM(form.hostAppId);
    form.result = QVSRV_RC_ExceptionCaught;
    log.Error(Generic(e));
  } catch (...) {
    if (IsConnected()) DisconnectTPM(form.hostAppId);
    log.Error("Unknown Exception");
  }
}

void TPMUtilityCFGImpl::RetrieveAppToken(RetrieveAppTokenRespForm& form) {
  TpmLog log = Log(form.hostAppId, "RetrieveAppToken");
  OnRecord(*this, form, log, false, [&](AppTokenFixedBlob& blob) {
    std::vector<uint8_t> encrypted;
    int rc = blob.GetAppToken(form.hostAppId, encrypted);
    if (rc != 0) {
      form.result = rc;
      log.Error("GetAppToken Failed!");
      return;
    }
    EncryptDecryptResponseForm crypt;
    Crypt(*this, crypt, form.hostAppId, blob, form.salt, encrypted, false);
    // Tokens are printable text; anything else came from another salt or
    // another server's UUID and is no token.
    bool printable = crypt.result == 0 && std::all_of(crypt.output.begin(), crypt.output.end(),
                                                      [](uint8_t b) { return b >= 0x20 && b < 0x7F; });
    if (!printable) {
      if (crypt.result == 0) log.Error("Decrypted AppToken is not text: wrong salt or system UUID");
      form.found = 0;
      form.result = QVSRV_RC_EncryptDecryptFailed;
      log.Error("EncryptDecrypt Failed!");
      return;
    }
    form.appToken.swap(crypt.output);
    form.found = 1;
    form.result = QVSRV_RC_Success;
    log.Info("Success");
  });
}

void TPMUtilityCFGImpl::RemoveAppToken(RemoveAppTokenRespForm& form) {
  TpmLog log = Log(form.hostAppId, "RemoveAppToken");
  OnRecord(*this, form, log, true, [&](AppTokenFixedBlob& blob) {
    if (!blob.ContainsAppId(form.hostAppId)) {
      form.result = QVSRV_RC_Success;
      log.Info("App Id not present in Blob");
      return;
    }
    blob.RemoveAppId(form.hostAppId);
    int rc = WriteVitalFile(form.hostAppId, blob.Bytes());
    form.result = rc;
    if (rc != 0) {
      log.Error("WriteVitalFile failed");
      return;
    }
    log.Info("Success");
  });
}

void TPMUtilityCFGImpl::GetAppIdsInBlob(TPMResponseForm& form, std::vector<String>& ids) {
  TpmLog log = Log(form.hostAppId, "GetAppIdsInBlob");
  OnRecord(*this, form, log, false, [&](AppTokenFixedBlob& blob) {
    int rc = blob.GetAppIdsInBlob(form.hostAppId, ids);
    form.result = rc;
    if (rc != 0) {
      log.Error("GetAppIdsInBlob failed!");
      return;
    }
    log.Info("Success");
  });
}

}  // namespace Kep::VNIC
