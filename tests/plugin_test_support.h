#pragma once
// Signed plugin packages for tests, with key pairs made once per test program.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "talvo/plugins/package.h"
#include "talvo/support/crypto.h"

namespace talvo::testing {

// The key the tests treat as the maker's, and a stranger's.
inline const crypto::RsaKeyPair& maker_key() {
    static const auto key = crypto::rsa_generate(2048);
    return key;
}
inline const crypto::RsaKeyPair& other_key() {
    static const auto key = crypto::rsa_generate(2048);
    return key;
}

inline std::string manifest_of(const std::string& id, const std::string& version, const std::string& min_app = {}) {
    nlohmann::ordered_json m{{"id", id}, {"version", version}};
    if (!min_app.empty()) m["min_app"] = min_app;
    return m.dump();
}

// A package of `code` for that id and version, signed with the maker's key unless another is given.
inline std::string package(const std::string& id, const std::string& version, const std::string& code,
                           const crypto::RsaKeyPair& key = maker_key()) {
    return make_package(manifest_of(id, version), code, key.private_pem);
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace talvo::testing
