#include "platform/npm_shim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "harness.h"

namespace corvane {
namespace {

// Shims written by npm's own cmd-shim (npm 11), for a global install's commands, for a project's
// node_modules\.bin, for a program (Claude Code's placeholder bin\claude.exe, before its
// install script puts the real one there) and for scripts that are not plain node scripts.
std::string shim(std::string_view name) {
  return test::readFile(std::filesystem::path(CORVANE_UNIT_DATA) / "npm_shims" / name);
}

// The last line of npm's shim for `script`, the rest of the text unchanged.
std::string withScript(std::string_view script) {
  std::string text = shim("codex.cmd");
  std::string_view original = "node_modules\\@openai\\codex\\bin\\codex.js";
  text.replace(text.find(original), original.size(), script);
  return text;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The target as "node PATH" or "PATH", or "none".
std::string target(std::string_view text) {
  std::optional<platform::NpmShimTarget> found = platform::npmShimTarget(text);
  if (!found) return "none";
  return (found->withNode ? "node " : "") + found->path;
}

TEST(NpmShim, NpmsShimsNameTheirScriptOrProgram) {
  EXPECT_EQ(target(shim("codex.cmd")), "node node_modules\\@openai\\codex\\bin\\codex.js");
  EXPECT_EQ(target(shim("gemini.cmd")), "node node_modules\\@google\\gemini-cli\\dist\\index.js");
  EXPECT_EQ(target(shim("bin_codex.cmd")), "node ..\\fakecodex\\bin\\codex.js");
  EXPECT_EQ(target(withScript("my tools\\cli.mjs")), "node my tools\\cli.mjs");
  // Claude Code's command is a program of its own.
  EXPECT_EQ(target(shim("claude_exe.cmd")),
            "node_modules\\@anthropic-ai\\claude-code\\bin\\claude.exe");
}

TEST(NpmShim, AnythingElseIsNotAShim) {
  std::string codex = shim("codex.cmd");
  struct Case {
    std::string name;
    std::string text;
  };
  for (const Case& c : {
           // Other shims npm writes: node with options, another interpreter, the script itself.
           Case{"node with options", shim("node_with_flags.cmd")},
           Case{"sh script", shim("sh_script.cmd")},
           // A script without "#!", which cmd.exe would open by its file type.
           Case{"no interpreter", shim("no_interpreter.cmd")},
           Case{"program with a command after it",
                replaced(shim("claude_exe.cmd"), "%*\r\n", "%* & calc\r\n")},
           Case{"program with a percent variable",
                replaced(shim("claude_exe.cmd"), "bin\\claude.exe", "%TEMP%\\claude.exe")},
           Case{"empty", ""},
           Case{"other batch file", "@ECHO off\r\nnode \"%~dp0\\cli.js\" %*\r\n"},
           Case{"LF line ends", replaced(codex, "\r\n", "\n")},
           Case{"command appended", codex + "del /q *\r\n"},
           Case{"command prepended", "calc\r\n" + codex},
           Case{"extra command in the block",
                replaced(codex, "  SET \"_prog=node\"\r\n", "  SET \"_prog=node\"\r\n  calc\r\n")},
           Case{"other program", replaced(codex, "SET \"_prog=node\"", "SET \"_prog=cmd\"")},
           Case{"arguments before the script", replaced(codex, "\"%_prog%\"  ", "\"%_prog%\" -e ")},
           Case{"no %*", replaced(codex, "\" %*\r\n", "\"\r\n")},
           Case{"no final line end", codex.substr(0, codex.size() - 2)},
           Case{"ampersand in the path", withScript("a\" & calc & \"b.js")},
           Case{"ampersand", withScript("a&b.js")},
           Case{"quote", withScript("a\"b.js")},
           Case{"percent variable", withScript("%PATH%\\b.js")},
           Case{"exclamation variable", withScript("!PATH!\\b.js")},
           Case{"caret", withScript("a^b.js")},
           Case{"pipe", withScript("a|b.js")},
           Case{"redirection", withScript("a>b.js")},
           Case{"drive", withScript("C:\\b.js")},
           Case{"rooted", withScript("\\b.js")},
           Case{"forward slash", withScript("a/b.js")},
           Case{"empty segment", withScript("a\\\\b.js")},
           Case{"trailing separator", withScript("a\\")},
           Case{"dot segment", withScript("a\\.\\b.js")},
           Case{"folder", withScript("a\\..")},
           Case{"no script", withScript("")},
           Case{"line break", withScript("a\r\ncalc\r\nb.js")},
           Case{"control character", withScript(std::string("a\0b.js", 6))},
           Case{"non-ASCII", withScript("caf\xc3\xa9.js")},
           Case{"too long", withScript(std::string(platform::npmShimMostBytes, 'a'))},
       }) {
    EXPECT_EQ(target(c.text), "none") << c.name;
  }
}

}  // namespace
}  // namespace corvane
