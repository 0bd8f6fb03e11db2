// SPDX-License-Identifier: ISC
#include "programs/live/terminal_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace morvel {
namespace {

// The terminal's mode before it was switched, for restoreTerminal().
struct termios saved {};
// Set only once tcsetattr succeeds, and cleared when restoreTerminal() writes the saved mode back,
// so the destructor and a signal handler together restore it at most once per switch.
volatile bool switched = false;

}  // namespace

TerminalKeys::TerminalKeys() {
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return;
  }
  struct termios keys = saved;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // VMIN and VTIME of zero make read() return at once with whatever is there, so next() does not
  // wait even if poll() and read() disagree.
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) {
    switched = true;
    active_ = true;
  }
}

TerminalKeys::~TerminalKeys() {
  if (active_) {
    restoreTerminal();
  }
}

int TerminalKeys::next() {
  if (!active_) {
    return -1;
  }
  struct pollfd in {
    STDIN_FILENO, POLLIN, 0
  };
  if (::poll(&in, 1, 0) <= 0 || (in.revents & POLLIN) == 0) {
    return -1;
  }
  unsigned char key = 0;
  return ::read(STDIN_FILENO, &key, 1) == 1 ? key : -1;
}

void restoreTerminal() {
  if (switched) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    switched = false;
  }
}

}  // namespace morvel
