// Reading the tunnel folder's files, shared by the identity's loader and by provisioning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternquill::tunnel::detail {

/// The file `name` of `dir`, whole, when it can be read and is UTF-8 text.
std::optional<std::string> read_text(const std::filesystem::path& dir, std::string_view name);

/// The token of the token file's `text`: without the white space at both ends, when it passes
/// the token check.
std::optional<std::string> token_of(std::string_view text);

/// The token of the token file of `dir`, when it can be read and its text holds one.
std::optional<std::string> read_token(const std::filesystem::path& dir);

}  // namespace lanternquill::tunnel::detail
