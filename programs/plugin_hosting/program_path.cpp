// SPDX-License-Identifier: ISC
#include "programs/plugin_hosting/program_path.h"

#include <filesystem>

#include "morvel/config.h"
#include "programs/common/render_error.h"

namespace morvel {

// Finds the running binary through the /proc/self/exe link and answers the bare name when that
// fails. The installed candidate wins only when nothing is beside the program and it exists.
// Otherwise the beside path is answered even if it is missing, so requireDefaultPlugin can name
// it. The error_code form of exists answers false rather than throwing when a check fails.
std::string defaultVstPlugin() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "morvel.so";
  }
  const std::filesystem::path beside = self.parent_path() / "morvel.so";
  // lexically_normal folds the ".." steps out of the joined path, so messages show a tidy path.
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
    // The build tree's bundle is tried before the installed one. A folder counts only where its
    // manifest.ttl exists.
    for (const char* bundle : {kBuildBundleFromProgram, kInstalledBundleFromProgram}) {
      const std::filesystem::path path = (self.parent_path() / bundle).lexically_normal();
      if (std::filesystem::exists(path / "manifest.ttl", error)) {
        return path.string();
      }
    }
  }
  return defaultVstPlugin();
}

// Lists candidates in the same order defaultPlugin tries them (LV2 bundles first, then the two VST
// binaries), so the error names them as searched.
std::vector<std::string> defaultPluginPlaces(bool playsLv2) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {"morvel.so"};
  }
  std::vector<std::string> places;
  if (playsLv2) {
    for (const char* bundle : {kBuildBundleFromProgram, kInstalledBundleFromProgram}) {
      places.push_back((self.parent_path() / bundle).lexically_normal().string());
    }
  }
  places.push_back((self.parent_path() / "morvel.so").string());
  places.push_back((self.parent_path() / kInstalledPluginFromProgram).lexically_normal().string());
  return places;
}

void requireDefaultPlugin(const std::string& plugin, const std::string& fallback, bool playsLv2) {
  std::error_code error;
  // Only the default choice is checked here; a plug-in the user named differs from fallback and is
  // left for openRenderPlugin to report.
  if (plugin != fallback || std::filesystem::exists(plugin, error)) {
    return;
  }
  std::string places;
  for (const std::string& place : defaultPluginPlaces(playsLv2)) {
    // Joins with ", " only between entries, e.g. "a, b, c".
    places += (places.empty() ? "" : ", ") + place;
  }
  throw RenderError(kExitBadPlugin, plugin + ": cannot load the plug-in: none was found in " +
                                        places + "; name one with --plugin" +
                                        (playsLv2 ? " or --lv2" : ""));
}

}  // namespace morvel
