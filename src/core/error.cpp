/*
 * Turns errno values and the program's own failures into Error values, and those into the line a
 * user reads. For a failed system call, last_os_error takes errno to os_error, which joins the
 * kind and the description; file_error may then put the operation and path in front. render_error
 * comes last and moves the errno from the text into the brackets. An os_code of 0 marks an error
 * the program made itself.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace capsleuth {

Error make_error(ErrorKind kind, std::string text) { return Error{kind, std::move(text), 0}; }

ErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would be a duplicate
    // label and would not compile. The same holds for ENOTSUP and EOPNOTSUPP below.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case EDQUOT: return ErrorKind::FilesystemQuotaExceeded;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENOTCONN:
    case ENODEV:
    case ENXIO: return ErrorKind::NotConnected;
    // EIO ends up here too, which is why an input/output error is shown as Other.
    default: return ErrorKind::Other;
  }
}

std::string errno_description(int code) {
  // strerror_r (GNU form) may return a static string instead of filling buf.
  char buf[256];
  // strerrordesc_np returns null for a number it does not know; strerror_r then still supplies a
  // text with the number in it.
  return strerrordesc_np(code) ? std::string(strerrordesc_np(code))
                               : std::string(strerror_r(code, buf, sizeof buf));
}

std::string errno_name(int code) {
  const char* name = strerrorname_np(code);
  return name ? std::string(name) : "E" + std::to_string(code);
}

// The suffix must keep exactly the form that render_error looks for, or the number appears twice
// in the final line.
Error os_error(int code) {
  return Error{kind_from_errno(code), errno_description(code) + " (os error " + std::to_string(code) + ")",
               code};
}

// Call it straight after the failed call: any library call in between may change errno.
Error last_os_error() { return os_error(errno); }

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::Other: return "Other";
  }
  // Reached only by a value that has no case above.
  return "Other";
}

std::string render_error(const Error& error) {
  const std::string kind(kind_name(error.kind));
  if (error.os_code == 0) return error.text + " [" + kind + "]";
  // The system's number goes into the brackets, not twice into the line.
  const std::string number = std::to_string(error.os_code);
  std::string text = error.text;
  // Cuts the suffix only at the very end of the text. For errno 5, "Input/output error (os error
  // 5)" becomes "Input/output error [os error 5, Other]"; a text without the suffix stays whole
  // and just gains the brackets.
  if (const std::string suffix = " (os error " + number + ")"; text.ends_with(suffix))
    text.resize(text.size() - suffix.size());
  return text + " [os error " + number + ", " + kind + "]";
}

// Works on a copy and only adds in front, so an "(os error N)" suffix stays last, where
// render_error can find it.
Error file_error(std::string_view operation, std::string_view path, const Error& error) {
  Error named = error;
  named.text = "Failed to " + std::string(operation) + " " + std::string(path) + ": " + error.text;
  return named;
}

}  // namespace capsleuth
