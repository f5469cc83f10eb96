// vandrel: the failure classes. Raised where they happen, caught once by the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/text.h"
#include "platform/platform.h"

// The base failure: one message, shown to the user as it stands. A command word may stand
// in it, at wordStart for wordLength bytes: the program's own words around it and the word
// may come in different encodings (Windows). The reason, UTF-8, says why where it is known:
// a line shows it in parentheses, a box below the message.
class Exception : public std::exception {
 public:
  explicit Exception(AnsiText message, size_t wordStart = 0, size_t wordLength = 0,
                     AnsiText reason = AnsiText())
      : message_(std::move(message)),
        reason_(std::move(reason)),
        wordStart_(wordStart),
        wordLength_(wordLength) {}
  const AnsiText& Message() const noexcept { return message_; }
  const AnsiText& Reason() const noexcept { return reason_; }
  size_t WordStart() const noexcept { return wordStart_; }
  size_t WordLength() const noexcept { return wordLength_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AnsiText message_;
  AnsiText reason_;
  size_t wordStart_;
  size_t wordLength_;
};

// An I/O failure taken from the pending code of the text channel.
class EInOutError : public Exception {
 public:
  EInOutError(AnsiText message, int32_t code) : Exception(std::move(message)), ioErrorCode(code) {}
  int32_t ioErrorCode;
  // What the host's call that failed handed back, code ioErrorCode; no code where the
  // failure was none of the host's (the channel's own codes).
  platform::TFailure failure;
  // The program's own words for what it found, or for the state the failure left the output
  // in: shown instead of the host's reason, or after it with hostReasonToo.
  std::string_view ownReason;
  bool hostReasonToo = false;
};

// A failure whose object outlives its handling.
class EHeapException : public Exception {
 public:
  explicit EHeapException(AnsiText message) : Exception(std::move(message)) {}
};

class EOutOfMemory : public EHeapException {
 public:
  EOutOfMemory() : EHeapException("Out of memory") {}
};

// The process's one out-of-memory failure, made during start-up. A failed request for
// storage surfaces as std::bad_alloc; the driver's handler reports it as this object,
// so reporting a lack of storage needs no storage.
const EOutOfMemory& OutOfMemory() noexcept;
