// SPDX-License-Identifier: ISC
#include "programs/media/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "programs/common/render_error.h"

namespace morvel {
namespace {

// Links followed before giving up, as the system does.
constexpr int kMaxLinkHops = 40;
constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kModeBits = 07777;

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw RenderError(kExitBadFile, name + ": cannot write: " + what);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Names that stand for a descriptor some other program opened (the shell's
// redirection of standard output, say): written directly, never replaced.
bool namesOpenDescriptor(const std::string& path) {
  return startsWith(path, "/proc/") || startsWith(path, "/dev/fd/");
}

std::string linkTarget(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0) {
    fail(link, std::strerror(errno));
  }
  target.resize(static_cast<std::size_t>(length));
  if (target.empty() || target[0] == '/') {
    return target;
  }
  const std::filesystem::path parent = std::filesystem::path(link).parent_path();
  return (parent / target).string();
}

// A file written as it comes; `file` is what the name leads to. When that
// is standard output itself (/dev/stdout, say), it is written through the
// descriptor this program already holds, so that nothing else printed
// there (a summary) lands in the middle of it.
OutputTarget direct(const std::string& name, const struct stat& file) {
  OutputTarget target;
  target.name = name;
  target.path = name;
  target.kind = OutputKind::kDirect;
  target.seekable = S_ISREG(file.st_mode);
  struct stat out {};
  target.standardOutput =
      ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == file.st_dev && out.st_ino == file.st_ino;
  return target;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &first) == 0 &&
         ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

namespace {

// One name for a file, whether it exists or not: links, "." and ".."
// resolved as far as the file system has them.
std::string resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
  return error ? path : full.string();
}

}  // namespace

bool sameDestination(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && a != kStandardStream && b != kStandardStream &&
         (sameFile(a, b) || resolved(a) == resolved(b));
}

std::string displayName(const std::string& name, bool output) {
  if (name != kStandardStream) {
    return name;
  }
  return output ? "standard output" : "standard input";
}

OutputTarget examineOutput(const std::string& name) {
  if (name == kStandardStream) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) {
      fail("standard output", std::strerror(errno));
    }
    return direct(name, st);
  }
  if (name.empty() || std::filesystem::path(name).filename().empty()) {
    fail(name, "not a file name");
  }
  std::string path = name;
  for (int hop = 0;; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        fail(name, std::strerror(errno));
      }
      // A new file, or the missing file a link leads to: its folder must
      // take the file.
      const std::filesystem::path file(path);
      const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
      if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw RenderError(kExitBadFile,
                          name + ": cannot write in " + folder + ": " + std::strerror(errno));
      }
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (hop == kMaxLinkHops) {
        fail(name, "too many levels of symbolic links");
      }
      if (namesOpenDescriptor(path)) {
        struct stat end {};
        if (::stat(path.c_str(), &end) != 0) {
          fail(name, std::strerror(errno));
        }
        if (S_ISDIR(end.st_mode)) {
          fail(name, "is a directory");
        }
        return direct(name, end);
      }
      path = linkTarget(path);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      fail(name, "is a directory");
    }
    if (S_ISBLK(st.st_mode)) {
      fail(name, "is a block device (a disk), not a file for audio");
    }
    if (!S_ISREG(st.st_mode)) {
      return direct(name, st);  // device, FIFO or socket
    }
    // Replacing by rename needs no write permission on the file itself, so
    // ask for it here; a file without any write bit stays protected even
    // for root.
    if (::access(path.c_str(), W_OK) != 0) {
      fail(name, std::strerror(errno));
    }
    if ((st.st_mode & kAnyWrite) == 0) {
      fail(name, "the file is write-protected");
    }
    break;
  }
  OutputTarget target;
  target.name = name;
  target.path = path;
  target.kind = OutputKind::kFile;
  return target;
}

OutputFile::OutputFile(const OutputTarget& target) : target_(target) {
  const std::string& name = target_.name;
  if (target_.kind == OutputKind::kDirect) {
    if (target_.standardOutput) {
      fd_ = ::dup(STDOUT_FILENO);
    } else {
      // A regular file behind a descriptor's name is rewritten from its start.
      fd_ = ::open(target_.path.c_str(),
                   O_WRONLY | O_NOCTTY | O_CLOEXEC | (target_.seekable ? O_TRUNC : 0));
    }
    if (fd_ < 0) {
      fail(displayName(name, true), std::strerror(errno));
    }
    return;
  }
  const std::filesystem::path path(target_.path);
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (target_.visiblePart) {
    const std::string part = target_.path + kPartSuffix;
    fd_ = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == EEXIST) {
      throw RenderError(kExitBadFile,
                        name + ": " + part +
                            " exists (a take of an earlier run that did not end): play it, "
                            "rename or remove it first");
    }
    if (fd_ < 0) {
      throw RenderError(kExitBadFile, name + ": cannot write in " + folder.string() + ": " +
                                          std::strerror(errno));
    }
    temporary_ = part;
  } else {
    std::string hidden(".");
    hidden.append(path.filename().string()).append(".XXXXXX");
    std::string pattern = (folder / hidden).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
      throw RenderError(kExitBadFile, name + ": cannot write in " + folder.string() + ": " +
                                          std::strerror(errno));
    }
    temporary_ = pattern;
  }
  // The file starts private: a replaced file keeps its permissions,
  // a new one gets those a new file gets.
  struct stat old {};
  mode_t mode = 0;
  if (::stat(target_.path.c_str(), &old) == 0) {
    mode = old.st_mode & kModeBits;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = kNewFileMode & ~mask;
  }
  ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!committed_ && !temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

int OutputFile::takeDescriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void OutputFile::commit() {
  if (fd_ >= 0) {
    const int status = ::close(fd_);
    fd_ = -1;
    if (status != 0) {
      fail(displayName(target_.name, true), std::strerror(errno));
    }
  }
  if (target_.kind == OutputKind::kFile &&
      ::rename(temporary_.c_str(), target_.path.c_str()) != 0) {
    fail(target_.name, std::strerror(errno));
  }
  committed_ = true;
}

}  // namespace morvel
