#include <cctype>
#include <charconv>
#include <optional>

#include "talvo/platform/platform.h"
#include "talvo/update/updater.h"
#include "talvo/web/build_config.h"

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
    if (const auto size = answer.find("size"); size != answer.end() && size->is_number() && size->get<double>() > 0)
        info.size =
            size->is_number_unsigned() ? size->get<std::uint64_t>() : static_cast<std::uint64_t>(size->get<double>());
    info.newer = detail::_ver(info.version) > detail::_ver(running_version);
    return info;
}

}  // namespace

std::string_view arch() { return sizeof(void*) == 4 ? "x86" : "x64"; }

namespace detail {

std::vector<long long> _ver(std::string_view version) {
    std::vector<long long> parts;
    for (std::size_t from = 0;;) {
        const std::size_t dot = version.find('.', from);
        const std::string_view piece = version.substr(from, dot == std::string_view::npos ? dot : dot - from);
        long long n = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || n < 0) return {0};
        parts.push_back(n);
        if (dot == std::string_view::npos) return parts;
        from = dot + 1;
    }
}

std::string endpoint_for(const std::string& url, std::string_view arch_name) {
    if (arch_name != "x86") return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "arch=x86";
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
    std::optional<http::Json> answer;
    try {
        const auto response = client.get(detail::endpoint_for(url, arch_name), options);
        // Strictly UTF-8: the parser refuses bytes that are not.
        if (response.status >= 200 && response.status < 300) {
            http::Json parsed = http::Json::parse(response.body, nullptr, false);
            if (!parsed.is_discarded()) answer = std::move(parsed);
        }
    } catch (const http::TransferError&) {
    }
    if (!answer) throw UpdateError(MSG_UPDATE_CHECK_FAILED);
    return read_answer(*answer, running_version);
}

}  // namespace talvo
