// The password that config --account takes from standard input or the terminal.
#pragma once

#include <cstddef>

#include <sys/resource.h>
#include <termios.h>

#include "vemo/vemo.h"

namespace vemoctl {

// The longest password taken, in bytes. The library sets no limit on a password of its own:
// it only tests that one was given, and never copies it. This is the longest text it takes
// anywhere else, a parameter value or a description.
inline constexpr std::size_t kPasswordMax = VEMO_STRING_BUF_SIZE - 1;

// A password, held in one fixed buffer that is wiped when the object goes. For as long as the
// object lives the process dumps no core (it is not dumpable and its core limit is 0), so no
// dump holds the password; both are put back afterwards.
class Password {
public:
  enum class Outcome {
    kRead,    // text() is the password; null when it was empty
    kNone,    // no password was offered: standard input is no terminal, and from_stdin is not set
    kTooLong, // longer than kPasswordMax bytes; nothing of it is kept
    kFailed,  // standard input could not be read; error() is the errno
  };

  Password();
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  // Reads the first line of standard input with from_stdin, otherwise asks for it when
  // standard input is a terminal. A terminal never echoes it, and is put back as it was on
  // every way out, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends vemoctl at the prompt.
  Outcome read(bool from_stdin);
  [[nodiscard]] const char* text() const { return length_ == 0 ? nullptr : bytes_; }
  [[nodiscard]] int error() const { return error_; }

private:
  // Reads the line into bytes_ one byte at a time, so nothing of it sits in a stdio buffer
  // or past its end in the input; false with error_ set when the input cannot be read.
  bool read_line(bool terminal, const termios* modes);

  // Kept: up to one byte past the limit (a longer line is too long whatever follows); then one
  // byte where the bytes past those are read, and the terminating NUL.
  static constexpr std::size_t kKept = kPasswordMax + 1;
  char bytes_[kKept + 2];
  std::size_t length_ = 0;
  std::size_t dropped_ = 0; // bytes typed past kKept
  int error_ = 0;
  int dumpable_ = -1;
  rlimit core_{};
  bool core_saved_ = false;
};

} // namespace vemoctl
