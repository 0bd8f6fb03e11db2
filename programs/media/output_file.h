// SPDX-License-Identifier: ISC
// Where a program's output goes, and writing it there safely.
//
// A regular file (new or existing) is written under a temporary name beside
// it and renamed into place once complete, so that a failed or interrupted
// run leaves the old file as it was and no partial file behind. A symbolic
// link is written through: the file it leads to is replaced, the link
// stays. Character devices and FIFOs (/dev/null, a terminal, a named pipe)
// and standard output ("-") are written directly. Existing files that the
// user may not write are refused, as are directories and block devices.
#pragma once

#include <string>

namespace morvel {

// The name that stands for standard output (and standard input).
constexpr char kStandardStream[] = "-";

enum class OutputKind {
  kFile,    // a regular file, new or replaced: temporary name, then rename
  kDirect,  // a device, a FIFO or standard output: written as it comes
};

struct OutputTarget {
  std::string name;  // as given, for messages
  std::string path;  // the file to write: links followed; for kDirect, the name as given
  OutputKind kind = OutputKind::kFile;
  bool standardOutput = false;  // "-", or a name that leads to standard output
  bool seekable = true;         // false for pipes, FIFOs and terminals
  // For kFile: written under the visible name `path`.part (kPartSuffix)
  // instead of a hidden temporary one, so that a take cut short is found
  // and plays; refused when that name exists.
  bool visiblePart = false;
};

constexpr char kPartSuffix[] = ".part";

// True when both names lead to one existing file (the same device and
// inode, links followed), whatever the names.
bool sameFile(const std::string& a, const std::string& b);
// Whether two names lead to one file, existing or to be made: the same
// file, or the same path once links, "." and ".." are resolved. Never for
// an empty name or standard input/output ("-").
bool sameDestination(const std::string& a, const std::string& b);

// Finds out where `name` leads. Throws RenderError (kExitBadFile) for a
// directory, a block device, a loop of links or an existing file that the
// user may not write (write-protected). Opens nothing.
OutputTarget examineOutput(const std::string& name);

// The name to show for a file argument: "standard input/output" for "-".
std::string displayName(const std::string& name, bool output);

// One output being written. The descriptor is open from construction on;
// commit() completes it (renames a temporary file into place); destruction
// before commit() removes the temporary file.
class OutputFile {
public:
  explicit OutputFile(const OutputTarget& target);  // throws RenderError (kExitBadFile)
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const OutputTarget& target() const { return target_; }
  // The open descriptor; whoever takes it closes it.
  int takeDescriptor();
  void commit();

private:
  OutputTarget target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace morvel
