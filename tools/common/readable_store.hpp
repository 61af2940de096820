// A store root that other users may read. The files of its services may hold secrets (a password
// in AppEnvironmentExtra, say), so vemoctl and vemod say so, in the same words, with the command
// that makes the root private again.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace vemo::tools {

// Whether a directory of this mode lets its group or others read or search it.
constexpr bool others_may_read(mode_t mode) { return (mode & 0055) != 0; }

// A path as one word that a shell reads back as that path: as it is when it holds only plain
// characters, in single quotes otherwise, and as $'...' with the escapes of shown_path (the path
// as the caller shows text to people) when that differs from the path, so that a control
// character or a character that hides text never reaches the terminal raw. Those escapes
// (\n, \t, \r, \\, \xHH) are bash's too, so the word can still be pasted. A relative path that
// begins with "-" is given a "./" in front, so that no command takes it for an option.
inline std::string shell_word(std::string_view path, std::string_view shown_path) {
  const std::string_view dot = !path.empty() && path[0] == '-' ? "./" : "";
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  bool all_plain = !path.empty();
  for (const char c : path)
    all_plain = all_plain && plain(c);
  std::string word(dot);
  if (all_plain) return word.append(path);
  const bool escaped = shown_path != path;
  word += escaped ? "$'" : "'";
  for (const char c : escaped ? shown_path : path) {
    if (c != '\'')
      word += c;
    else
      word += escaped ? "\\'" : "'\\''";
  }
  return word += '\'';
}

// The warning, without the program's name in front: "store ROOT can be read by other users,
// and its files may hold secrets; to fix: chmod 700 ROOT", ROOT as shell_word gives it. Without
// shown_root the path is quoted as it is, for a caller that shows the whole line escaped.
inline std::string readable_store_warning(std::string_view root, std::string_view shown_root) {
  const std::string word = shell_word(root, shown_root);
  return "store " + word +
         " can be read by other users, and its files may hold secrets; to fix: chmod 700 " + word;
}
inline std::string readable_store_warning(std::string_view root) {
  return readable_store_warning(root, root);
}

} // namespace vemo::tools
