// SPDX-License-Identifier: ISC
// Single keys from the terminal while morvel-live plays: standard input is
// put in non-canonical mode without echo (signals such as Ctrl-C still
// work), and the keys are read without waiting. Where standard input is not
// a terminal nothing changes and no key comes.
#pragma once

namespace morvel {

class TerminalKeys {
public:
  // Main thread: switches the terminal's mode when standard input is one.
  TerminalKeys();
  // Puts the terminal back as it was.
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  bool active() const { return active_; }
  // The next key pressed, or -1 when none waits; never blocks.
  int next();

private:
  bool active_ = false;
};

// Puts the terminal back as it was before a TerminalKeys switched it;
// async-signal-safe, for a program that ends from its signal handler.
void restoreTerminal();

}  // namespace morvel
