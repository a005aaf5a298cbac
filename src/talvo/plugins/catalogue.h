#pragma once
// The web service's plugin catalogue and the installation of its packages into a folder.
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/plugins/package.h"
#include "talvo/support/http.h"

namespace talvo {

inline constexpr char LIST_URL[] = "/plugin_list.php";

// The catalogue reply, or none when it cannot be had (no address built in, network, time-out,
// status, body); never raises. `base_url` defaults to the built-in address of the web service.
std::optional<nlohmann::ordered_json> fetch_list(const std::string& code);
// `client`, when given, carries the request so that another thread can abort it.
std::optional<nlohmann::ordered_json> fetch_list(const std::string& code, const std::string& base_url,
                                                 http::Client* client = nullptr);

// The highest valid version of each plugin id among the package files of `folder`.
std::map<std::string, std::string> installed_versions(const std::filesystem::path& folder);
// The package files of a folder by name, each id only at its highest version.
std::vector<std::string> package_names(const std::filesystem::path& folder);

// Fetches the bytes at an address; raises on any failure.
using Opener = std::function<std::string(const std::string& url)>;
// A GET with a 30-second time-out; a status other than 200 is a failure.
std::string default_opener(const std::string& url);
// The same GET on `client`, which another thread may abort.
Opener client_opener(http::Client& client);

// Installs the catalogue entries that are missing or newer than the installed version and
// returns their ids in catalogue order. The first error ends the installation; packages
// installed before it stay. An id or version that cannot be part of a file name, an address
// that is neither https nor loopback http, and a package whose manifest names another id or
// version than its entry are refused before anything of that entry is written.
std::vector<std::string> install_from_list(const nlohmann::ordered_json& plugins, const std::filesystem::path& folder,
                                           const Opener& opener = default_opener,
                                           std::string_view public_key = PUBLIC_KEY);

}  // namespace talvo
