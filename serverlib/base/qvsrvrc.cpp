// Messages of the library return codes.
#include "base/qvsrvrc.h"

namespace {

// Indexed by -code.
const char* const kMessages[] = {
    "No error.",  // Success
    "General failure.",  // GeneralFailure
    "Invalid parameter.",  // InvalidParameter
    "Invalid data format.",  // InvalidDataFormat
    "Request is not supported.",  // NotSupported
    "Driver is not installed.",  // DriverNotInstalled
    "Server name is invalid.",  // InvalidServerName
    "Can't connect to remote server.",  // ConnectFailed
    "Access denied.",  // AccessDenied
    "Must use certificate credentials.",  // CertificateRequired
    "Must use Smart Card credentials.",  // SmartCardRequired
    "Not connected.",  // NotConnected
    "HTTP server returned error status.",  // HttpErrorStatus
    "I/O error.",  // IoError
    "Missing parameter.",  // MissingParameter
    "Conflicting options were specified.",  // ConflictingOptions
    "Invalid data.",  // InvalidData
    "Invalid size.",  // InvalidSize
    "Buffer too small.",  // BufferTooSmall
    "Invalid algorithm.",  // InvalidAlgorithm
    "Invalid operation.",  // InvalidOperation
    "Incorrect GCM tag.",  // IncorrectGcmTag
    "Incorrect signature.",  // IncorrectSignature
    "Incorrect password.",  // IncorrectPassword
    "Public and private keys doesn't match.",  // KeyPairMismatch
    "Self-signed certificates can't be validated.",  // SelfSignedCertificate
    "Default certificates can't be validated.",  // DefaultCertificate
    "Can't validate certificate CA chain.",  // CertificateChainInvalid
    "Certificate has expired.",  // CertificateExpired
    "Certificate has been revoked.",  // CertificateRevoked
    "Operation timed out.",  // Timeout
    "Canceled by user.",  // Canceled
    "Private key isn't available.",  // PrivateKeyUnavailable
    "Not found.",  // NotFound
    "End of file.",  // EndOfFile
    "Exception Caught.",  // ExceptionCaught
    "EncryptDecrypt Method Failed.",  // EncryptDecryptFailed
    "AppId Not Found In Blob",  // AppIdNotFoundInBlob
    "TPM NV_Define API Failed.",  // TpmNvDefineFailed
    "TPM NV_Write API Failed.",  // TpmNvWriteFailed
    "TPM GetCapability API Failed.",  // TpmGetCapabilityFailed
    "Type Casting Failed",  // TypeCastFailed
    "Parse NV Blob Failed",  // ParseNvBlobFailed
    "TPM No Free NV Slot left between NV_BEGIN and NV_END.",  // TpmNoFreeNvSlot
    "TPM System IAK ReadPublic API Failed.",  // TpmIakReadPublicFailed
    "TPM Sign API Failed.",  // TpmSignFailed
    "Encode to Base 64 failed.",  // Base64EncodeFailed
    "No free slot in Blob.",  // NoFreeBlobSlot
    "TPM NV_READ API Failed.",  // TpmNvReadFailed
    "TPM HASH API Failed.",  // TpmHashFailed
    "VNIC Connect Failure, Enable VNIC and restart Server.",  // VnicConnectFailed
    "Init Blob creation Failed.",  // InitBlobFailed
    "TPM Connect API Failed.",  // TpmConnectFailed
    "AppId Present in TPM",  // AppIdPresentInTpm
    "AppId Present in KEP",  // AppIdPresentInKep
    "AppId already Registered",  // AppIdAlreadyRegistered
    "Invalid Vital File Path.",  // InvalidVitalFilePath
    "Vital File Read Failed.",  // VitalFileReadFailed
    "Vital File Write Failed.",  // VitalFileWriteFailed
    "Vital File Open Failed.",  // VitalFileOpenFailed
    "User with Insufficient Privileges.",  // InsufficientPrivileges
    "ZULWrite rate limit exceeded. Please try again after sometime.",  // ZulWriteRateLimited
    "Inactive app account. Please active account using ReactivateAppToken.",  // InactiveAppAccount
};

}  // namespace

const char* GetReturnCodeMessage(int code) {
  if (code > 0 || code < -static_cast<int>(sizeof kMessages / sizeof kMessages[0] - 1)) return "UNKNOWN";
  return kMessages[-code];
}
