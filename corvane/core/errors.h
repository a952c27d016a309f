#pragma once
// Error types the service's modules throw; the request handler turns them into error replies
// whose `error` is the exception's text (and whose `error_kind` marks a MachineError, a full disk
// apart).

#include <stdexcept>
#include <string>

namespace corvane {

// A failure whose text is the reply's `error` as it stands.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the machine, not of the request's file: a full disk, a store that is locked or busy,
// an I/O error. The same request may succeed when sent again; its error reply says so with
// `error_kind` set to kMachineErrorKind.
class MachineError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};
inline constexpr const char* kMachineErrorKind = "machine";

// The machine failure of a full disk (SQLite's full error, ENOSPC, a quota). Its error reply's
// `error_kind` is kDiskFullErrorKind, so that the client can say why indexing waits.
class DiskFullError : public MachineError {
 public:
  using MachineError::MachineError;
};
inline constexpr const char* kDiskFullErrorKind = "disk_full";

// A missing file ("File not found: ...").
class FileNotFoundError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

// A bad value: not a file, empty file, unsupported type, bad option.
class ValueError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

// Work stopped because the request or its folder was cancelled; the handler answers it as skipped.
class CancelledError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

// OCR stopped because the request or its folder was cancelled ("OCR cancelled for <name>").
class OCRCancelledError : public CancelledError {
 public:
  using CancelledError::CancelledError;
};

}  // namespace corvane
