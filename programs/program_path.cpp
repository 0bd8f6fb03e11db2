/*
 * Answers morvel.so in the running program's folder, found through /proc/self/exe, or the bare
 * name.
 */
#include "programs/program_path.h"

#include <filesystem>

namespace morvel {

std::string pluginBesideProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "morvel.so";
  return (self.parent_path() / "morvel.so").string();
}

}  // namespace morvel
