#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace capsleuth {

/// The kind of a failure, named after the usual operating-system error
/// categories. The program itself creates NotFound, Interrupted, InvalidData,
/// StorageFull, WriteZero, UnexpectedEof, NotConnected (the drive under test
/// is gone) and Other; the rest come from errno.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  ReadOnlyFilesystem,
  FilesystemQuotaExceeded,
  FileTooLarge,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ResourceBusy,
  InvalidFilename,
  NotConnected,
  Other,
};

/// A failure as a value: its kind, the text shown to the user and, for a
/// failure reported by the operating system, the errno (0 otherwise).
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int os_code = 0;
};

template <class T>
using Result = std::expected<T, Error>;

/// An error the program creates itself.
Error make_error(ErrorKind kind, std::string text);

/// "Failed to <operation> <path>: <text>", keeping the kind and errno.
Error file_error(std::string_view operation, std::string_view path, const Error& error);

/// An error reported by the operating system: the kind follows from the errno
/// (ENOSPC is StorageFull) and the text is "<strerror> (os error N)".
Error os_error(int code);

/// The same, for the errno of the last failed call.
Error last_os_error();

/// The kind that an errno value falls into.
ErrorKind kind_from_errno(int code);

/// The enumerator's name, such as "StorageFull".
std::string_view kind_name(ErrorKind kind);

/// The system's description of an errno value, such as "No such file or directory".
std::string errno_description(int code);

/// The symbolic name of an errno value, such as "ENOENT" ("E<n>" when unknown).
std::string errno_name(int code);

/// The error as the last "Error: " line shows it to people: the text, then
/// the kind (and for OS errors the errno) in brackets.
///   USB fraud detected [InvalidData]
///   Failed to write /media/usb/testfile_2.dat: Input/output error [os error 5, Other]
std::string render_error(const Error& error);

/// An unexpected from an error value, for `return fail(...)` in Result code.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace capsleuth
