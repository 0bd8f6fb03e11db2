#include "programs/plugin_hosting/program_path.h"

#include <filesystem>

#include "morvel/config.h"

namespace morvel {

std::string defaultVstPlugin() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "morvel.so";
  }
  const std::filesystem::path beside = self.parent_path() / "morvel.so";
  const std::filesystem::path installed =
      (self.parent_path() / kInstalledPluginFromProgram).lexically_normal();
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) {
    return installed.string();
  }
  return beside.string();
}

std::string defaultPlugin(bool playsLv2) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (playsLv2 && !error) {
    for (const char* bundle : {kBuildBundleFromProgram, kInstalledBundleFromProgram}) {
      const std::filesystem::path path = (self.parent_path() / bundle).lexically_normal();
      if (std::filesystem::exists(path / "manifest.ttl", error)) {
        return path.string();
      }
    }
  }
  return defaultVstPlugin();
}

}  // namespace morvel
