// Paths a compiler may hand over that are no ordinary file names: a null address, empty,
// 32 KiB and 1 MiB long, bytes 0x80-0xFF, trailing separators, device names, a folder or a
// file named through a trailing dot. Each goes through both wrappers against the real OS
// query of this platform. What the OS answers differs between platforms (and is printed);
// the test asks the OS itself and holds the wrappers to their rule for that answer: no
// attributes or a folder fails at once without the host and is remembered; anything else
// goes to the host with the caller's own address, and is asked again next time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cache/compile_cache.h"
#include "hook/wrappers.h"
#include "seams/seams.h"
#include "tests/support/cache_fixture.h"
#include "tests/support/fake_host.h"
#include "seams/native_control.h"

#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

namespace {

// A file made through the narrow-character file API, whose bytes are the OS's own code page
// on Windows (the wide path of the temporary tree would take them for UTF-8).
std::string NarrowFile(const std::string& path) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fputs("x", f);
    std::fclose(f);
  }
  return path;
}

// Where a case must end up, for the few whose meaning the fixture itself fixes; for the
// rest only the rule is held, given whatever the OS answers.
enum Reach { kEither, kHost, kAtOnce };

struct BadPath {
  std::string name;
  std::string path;
  bool null_address = false;
  Reach on_windows = kEither;
  Reach on_posix = kEither;
};

class BadPaths : public CacheFixture {
protected:

  std::vector<BadPath> Cases() const {
    const std::string file = tree.File("plain.h");
    const std::string dir = tree.Dir("include");
    std::string all_high;
    for (int b = 0x80; b <= 0xFF; ++b) all_high += static_cast<char>(b);
    const std::string in_root = tree.root().string() + kSeparator;
    const std::string high = NarrowFile(in_root + "\xe4\xf6\xfc\xdf.h");
    return {
        {"null address", "", true, kAtOnce, kAtOnce},
        {"empty", "", false, kAtOnce, kAtOnce},
        {"32 KiB", in_root + std::string(32 * 1024 - in_root.size(), 'a')},
        {"1 MiB", in_root + std::string(1024 * 1024, 'b') + ".h"},
        {"32 KiB of separators", std::string(32 * 1024, kSeparator)},
        {"file of bytes 0x80-0xFF", high, false, kHost, kHost},
        {"missing, bytes 0x80-0xFF", in_root + all_high},
        {"file, trailing backslash", file + "\\"},
        {"file, trailing slash", file + "/"},
        {"folder, trailing backslash", dir + "\\", false, kAtOnce, kAtOnce},
        {"folder, trailing slash", dir + "/", false, kAtOnce, kAtOnce},
        {"folder, two trailing separators", dir + kSeparator + kSeparator},
        // Windows drops a trailing dot: these name the folder and the file themselves.
        {"folder, trailing dot", dir + ".", false, kAtOnce, kAtOnce},
        {"file, trailing dot", file + ".", false, kHost, kAtOnce},
        {"folder, dot component", dir + kSeparator + "."},
        {"NUL", "NUL"},
        {"nul", "nul"},
        {"CON", "CON"},
        {"AUX", "AUX"},
        {"COM1", "COM1"},
        {"NUL in a folder", dir + kSeparator + "NUL"},
        {"CON with an extension", "CON.h"},
        {"device namespace", "\\\\.\\NUL"},
        {"dot", "."},
        {"dot dot", ".."},
        {"only a drive", "C:"},
        {"wildcards", in_root + "*.h"},
        {"space only", " "},
    };
  }

};

TEST_F(BadPaths, BothWrappersFollowTheirRuleForWhateverTheOsAnswers) {
  g_lookup_entry.answer = 17;
  g_query_entry.answer = 23;
  for (const BadPath& c : Cases()) {
    SCOPED_TRACE(c.name);
    const char* path = c.null_address ? nullptr : c.path.c_str();
    const UInt32 attributes = native_seams::OsFileAttributes(path);
    const bool fails_at_once =
        attributes == kInvalidFileAttributes || (attributes & kFileAttributeDirectory) != 0;
    std::printf("  %-34s OS attributes 0x%08X -> %s\n", c.name.c_str(),
                static_cast<unsigned>(attributes), fails_at_once ? "fails at once" : "host asked");
#ifdef _WIN32
    const Reach meant = c.on_windows;
#else
    const Reach meant = c.on_posix;
#endif
    if (meant != kEither) EXPECT_EQ(fails_at_once, meant == kAtOnce) << "the fixture missed its case";

    const Outcome first = Call(&HookedLookup, path, g_lookup_entry);
    const Outcome second = Call(&HookedLookup, path, g_lookup_entry);
    EXPECT_EQ(first.os_queries, 1);
    if (fails_at_once) {
      EXPECT_EQ(first.result, -1);
      EXPECT_EQ(first.host_calls, 0);
      EXPECT_EQ(second.result, -1);
      EXPECT_EQ(second.os_queries, 0) << "a failure is remembered";
      EXPECT_EQ(second.host_calls, 0);
    } else {
      EXPECT_EQ(first.result, 17);
      EXPECT_EQ(first.host_calls, 1);
      EXPECT_EQ(g_lookup_entry.last_path, path) << "the caller's own address goes on";
      EXPECT_EQ(second.result, 17);
      EXPECT_EQ(second.os_queries, 1) << "a success is asked again";
      EXPECT_EQ(second.host_calls, 1);
    }

    const Outcome q1 = Call(&HookedQuery, path, g_query_entry);
    EXPECT_EQ(g_query_entry.last_path, path);
    const Outcome q2 = Call(&HookedQuery, path, g_query_entry);
    EXPECT_EQ(q1.result, 23);
    EXPECT_EQ(q1.host_calls, 1);
    EXPECT_EQ(q2.result, 23);
    EXPECT_EQ(q2.host_calls, 0);
    EXPECT_EQ(q1.os_queries + q2.os_queries, 0) << "a query asks the OS nothing";
    PluginState.CompileCache->Clear();
  }
}

}  // namespace
