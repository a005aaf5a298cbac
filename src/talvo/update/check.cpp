#include <cctype>
#include <optional>

#include "talvo/platform/platform.h"
#include "talvo/support/build_info.h"
#include "talvo/support/json_limits.h"
#include "talvo/support/text.h"
#include "talvo/update/updater.h"

namespace talvo {

namespace {

constexpr std::chrono::seconds CHECK_TIMEOUT{10};

// Whether a JSON value counts as given: not null, false, zero, empty text or an empty container.
bool truthy(const http::Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::optional<std::string> text_field(const http::Json& answer, const char* name) {
    const auto it = answer.find(name);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// A positive byte count that fits the size type; none for anything else.
std::optional<std::uint64_t> archive_size(const http::Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    if (!v.is_number_float()) return std::nullopt;
    // Only a double below 2^64 converts to an unsigned 64-bit count; NaN fails both tests.
    const double d = v.get<double>();
    if (!(d >= 1.0 && d < 18446744073709551616.0)) return std::nullopt;
    return static_cast<std::uint64_t>(d);
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return http::allowed_address(url);
}

// The answer as the program uses it; UpdateError when a needed field is missing or unusable.
UpdateInfo read_answer(const http::Json& answer, std::string_view running_version) {
    if (!answer.is_object()) throw UpdateError(MSG_UPDATE_INFO_UNREADABLE);
    const auto ok = answer.find("ok");
    const auto version = text_field(answer, "version");
    const auto url = text_field(answer, "url");
    const auto sha256 = text_field(answer, "sha256");
    // The archive is trusted through its digest, which is only as good as the channel it came by.
    if (ok == answer.end() || !truthy(*ok) || !version || !url || !sha256 || !is_https(*url))
        throw UpdateError(MSG_UPDATE_INFO_UNREADABLE);
    UpdateInfo info{*version, *url, *sha256};
    if (const auto size = answer.find("size"); size != answer.end()) info.size = archive_size(*size).value_or(0);
    info.newer = detail::_ver(info.version) > detail::_ver(running_version);
    return info;
}

}  // namespace

std::string_view arch() { return sizeof(void*) == 4 ? "x86" : "x64"; }

namespace detail {

std::vector<std::uint64_t> _ver(std::string_view version) {
    return text::version_numbers(version).value_or(std::vector<std::uint64_t>{0});
}

std::string endpoint_for(const std::string& url, std::string_view arch_name) {
    if (arch_name != "x86") return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "arch=x86";
}

UpdateInfo _answer_from(std::string_view body, std::string_view running_version) {
    // The service answered, with nothing the program can read.
    if (!json_limits::nesting_within(body)) throw UpdateError(MSG_UPDATE_INFO_UNREADABLE);
    // Strictly UTF-8: the parser refuses bytes that are not.
    const http::Json answer = http::Json::parse(body, nullptr, false);
    if (answer.is_discarded()) throw UpdateError(MSG_UPDATE_CHECK_FAILED);
    return read_answer(answer, running_version);
}

}  // namespace detail

std::string update_url() {
    if (const auto own = platform::env("TALVO_UPDATE_URL"); own && !own->empty() && http::allowed_address(*own))
        return *own;
    const std::string base = DEFAULT_WEB_URL;
    return base.empty() ? std::string() : base + "/update.php";
}

UpdateInfo check_latest(std::string_view running_version, const UpdateNetwork& network, std::string_view arch_name) {
    const std::string url = update_url();
    if (url.empty()) throw UpdateError(MSG_UPDATE_NOT_CONFIGURED);
    std::optional<http::Client> own_client;
    http::Client& client = network.client ? *network.client : own_client.emplace();
    http::Options options;
    options.connect_timeout = CHECK_TIMEOUT;
    options.timeout = CHECK_TIMEOUT;
    options.ca_file = network.ca_file;
    std::optional<http::Response> response;
    try {
        response = client.get(detail::endpoint_for(url, arch_name), options);
    } catch (const http::TransferError&) {
    }
    if (!response || response->status < 200 || response->status >= 300) throw UpdateError(MSG_UPDATE_CHECK_FAILED);
    return detail::_answer_from(response->body, running_version);
}

}  // namespace talvo
