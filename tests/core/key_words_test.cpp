// Both key passes (SSE2 and a word at a time) and both key comparisons against plain
// byte-at-a-time references: every length up to a few hundred bytes and some far longer,
// every start alignment, bytes of every value (0x80-0xFF included), non-zero bytes around the
// path, and paths that start right after or end right before an inaccessible page.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cpuid.h>

#include "cache/compile_cache.h"
#include "cache/string_integer_hash.h"

namespace {

struct Reference {
  UInt32 length;
  UInt32 chain;
};

Reference ReferenceKeyOf(const Byte* text) {
  UInt32 length = 0, sum = 0;
  while (text[length] != 0) sum += text[length++];
  return {length, (length + sum) % 4096u};
}

bool ReferenceEqual(const Byte* a, const Byte* b, UInt32 length) {
  for (UInt32 i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct KeyPass {
  const char* name;
  TPathKey (*measure)(const char*);
};

// The passes this processor can run; the one PathKeyOf takes is among them.
std::vector<KeyPass> Passes() {
  std::vector<KeyPass> passes = {{"words", &PathKeyOfWords}};
#if defined(LM_KEY_PASS_SSE2)
  if (ProcessorHasSse2()) passes.push_back({"sse2", &PathKeyOfSse2});
#endif
  return passes;
}

std::vector<Byte> RandomPath(std::mt19937& rng, size_t length, int byte_kind) {
  std::vector<Byte> bytes(length);
  for (Byte& b : bytes) {
    switch (byte_kind) {
      case 0: b = static_cast<Byte>(1 + rng() % 255); break;      // any non-zero byte
      case 1: b = static_cast<Byte>(0x80 + rng() % 0x80); break;  // high bytes only
      case 2: b = 0xFF; break;                                     // largest sums
      default: b = static_cast<Byte>(rng() % 2 ? 0x01 : 0x80); break;  // zero-test edges
    }
  }
  return bytes;
}

// Places `path` at `offset` in a buffer whose other bytes are non-zero garbage, terminates it,
// and checks PathKeyOf against the reference.
// ... by every pass, and by PathKeyOf.
void ExpectKeyMatches(const std::vector<Byte>& path, size_t offset, Byte garbage) {
  std::vector<Byte> buffer(offset + path.size() + 1 + 32, garbage);
  std::copy(path.begin(), path.end(), buffer.begin() + offset);
  buffer[offset + path.size()] = 0;
  const Byte* text = buffer.data() + offset;
  const Reference want = ReferenceKeyOf(text);
  std::vector<KeyPass> passes = Passes();
  passes.push_back({"chosen", &PathKeyOf});
  for (const KeyPass& pass : passes) {
    const TPathKey got = pass.measure(reinterpret_cast<const char*>(text));
    ASSERT_EQ(got.Key.Length, want.length)
        << pass.name << " offset " << offset << " length " << path.size();
    ASSERT_EQ(got.Chain, want.chain) << pass.name << " offset " << offset << " length " << path.size();
    ASSERT_EQ(got.Key.Text, text);
    ASSERT_EQ(TStringIntegerHash::HashOf(got.Key), want.chain);
  }
}

TEST(KeyWords, PathKeyMatchesTheByteAtATimeDefinition) {
  std::mt19937 rng(1234);
  for (int kind = 0; kind < 4; ++kind) {
    for (size_t length = 0; length <= 300; ++length) {
      const std::vector<Byte> path = RandomPath(rng, length, kind);
      for (size_t offset = 0; offset < 16; ++offset) {
        ExpectKeyMatches(path, offset, 0xFF);
        ExpectKeyMatches(path, offset, 0x01);
      }
    }
  }
  // Long keys: the lane sums must stay exact over thousands of words of 0xFF bytes.
  for (size_t length : {1023u, 1024u, 4095u, 4096u, 65537u}) {
    for (int kind = 0; kind < 3; ++kind) ExpectKeyMatches(RandomPath(rng, length, kind), 3, 0x7F);
  }
}

// Where the one pass hands over to the run-by-run sum of long keys, and where those runs end:
// keys of 0xFF bytes, whose lane sums are the largest, at every start alignment of a pair of
// words. A lane that overflowed, or a run one word too long, changes the chain.
TEST(KeyWords, LongKeysMatchAroundEveryRunBoundary) {
  const size_t pass = kLongKeyLength;
  const size_t run = key_words::TByteSums::kMaxWords * kWordBytes;
  std::vector<size_t> lengths;
  for (size_t centre : {pass, run, 2 * run, 3 * run + kWordBytes}) {
    for (size_t length = centre - 2 * kWordBytes; length <= centre + 2 * kWordBytes; ++length) {
      lengths.push_back(length);
    }
  }
  lengths.push_back(32 * 1024);
  std::mt19937 rng(321);
  for (size_t length : lengths) {
    for (size_t offset = 0; offset < 2 * kWordBytes; ++offset) {
      ExpectKeyMatches(RandomPath(rng, length, 2), offset, 0xFF);
      ExpectKeyMatches(RandomPath(rng, length, 1), offset, 0x01);
    }
  }
}

struct KeyCompare {
  const char* name;
  bool (*equal)(const Byte*, const Byte*, UInt32);
  UInt32 shortest;  // the shortest key the table hands it
};

// The comparisons this processor can run; the table picks among them by length.
std::vector<KeyCompare> Compares() {
  std::vector<KeyCompare> compares = {{"words", &KeysEqual, 0}};
#if defined(LM_KEY_PASS_SSE2)
  if (ProcessorHasSse2()) compares.push_back({"sse2", &Sse2KeysEqual, kSse2KeyBytes});
#endif
  return compares;
}

// Equal keys, and keys that differ in one byte at each position (by a high bit and by a low
// bit), with both keys at every start alignment of a 16-byte block and other bytes around
// them: a comparison that skipped a byte or read one outside a key answers wrongly.
TEST(KeyWords, KeysEqualMatchesTheByteAtATimeDefinition) {
  std::mt19937 rng(99);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 80; ++length) lengths.push_back(length);
  for (size_t length : {127u, 128u, 129u, 255u, 1000u}) lengths.push_back(length);
  for (const KeyCompare& compare : Compares()) {
    for (size_t length : lengths) {
      if (length < compare.shortest) continue;
      const std::vector<Byte> base = RandomPath(rng, length, static_cast<int>(length % 3));
      const size_t step_b = length > 80 ? 5 : 1;
      for (size_t offset_a = 0; offset_a < 16; ++offset_a) {
        for (size_t offset_b = 0; offset_b < 16; offset_b += step_b) {
          std::vector<Byte> a(offset_a + length + 16, 0xAA), b(offset_b + length + 16, 0x55);
          std::copy(base.begin(), base.end(), a.begin() + offset_a);
          std::copy(base.begin(), base.end(), b.begin() + offset_b);
          Byte* pa = a.data() + offset_a;
          Byte* pb = b.data() + offset_b;
          const UInt32 n = static_cast<UInt32>(length);
          ASSERT_TRUE(compare.equal(pa, pb, n)) << compare.name << " " << length;
          for (size_t at = 0; at < length; ++at) {
            for (Byte flip : {Byte(0x80), Byte(0x01)}) {
              pb[at] ^= flip;
              ASSERT_FALSE(ReferenceEqual(pa, pb, n));
              ASSERT_FALSE(compare.equal(pa, pb, n))
                  << compare.name << " length " << length << " at " << at << " offsets "
                  << offset_a << " " << offset_b;
              pb[at] ^= flip;
            }
          }
        }
      }
    }
  }
}

// Readable pages between two inaccessible ones.
class GuardedPages {
public:
  explicit GuardedPages(size_t readable_pages) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<Byte*>(VirtualAlloc(nullptr, (readable_pages + 2) * page_, MEM_RESERVE, PAGE_NOACCESS));
    EXPECT_NE(VirtualAlloc(base_ + page_, readable_pages * page_, MEM_COMMIT, PAGE_READWRITE), nullptr);
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<Byte*>(mmap(nullptr, (readable_pages + 2) * page_, PROT_NONE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_EQ(mprotect(base_ + page_, readable_pages * page_, PROT_READ | PROT_WRITE), 0);
#endif
    size_ = readable_pages * page_;
  }
  ~GuardedPages() {
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, size_ + 2 * page_);
#endif
  }
  Byte* begin() const { return base_ + page_; }
  Byte* end() const { return base_ + page_ + size_; }
  size_t size() const { return size_; }

private:
  size_t page_ = 0;
  size_t size_ = 0;
  Byte* base_ = nullptr;
};

// A pass that read a byte before an aligned path's first, or a block past the one holding
// its zero, would fault here: paths whose first byte is the first of a readable page, and
// paths whose zero is the last byte of one, with non-zero bytes on the readable side.
TEST(KeyWords, PathsNextToInaccessiblePagesAreMeasuredWithoutFaulting) {
  GuardedPages pages(2);
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 80; ++length) lengths.push_back(length);
  for (size_t length : {255u, 256u, 1000u, 4095u, 4096u, 5000u}) lengths.push_back(length);
  for (const KeyPass& pass : Passes()) {
    for (size_t length : lengths) {
      const std::vector<Byte> path = RandomPath(rng, length, static_cast<int>(length % 4));
      for (bool at_start : {true, false}) {
        std::fill(pages.begin(), pages.end(), Byte(0xA5));
        Byte* text = at_start ? pages.begin() : pages.end() - 1 - length;
        std::copy(path.begin(), path.end(), text);
        text[length] = 0;
        const Reference want = ReferenceKeyOf(text);
        const TPathKey got = pass.measure(reinterpret_cast<const char*>(text));
        EXPECT_EQ(got.Key.Length, want.length) << pass.name << (at_start ? " start " : " end ") << length;
        EXPECT_EQ(got.Chain, want.chain) << pass.name << (at_start ? " start " : " end ") << length;
      }
    }
  }
}

// A comparison that read a byte before either key's first or after its last would fault
// here: both keys start at the first byte of a readable page, or end at the last byte of
// one, in every pairing, equal and differing in their first and in their last byte.
TEST(KeyWords, KeysNextToInaccessiblePagesAreComparedWithoutFaulting) {
  GuardedPages pages_a(1), pages_b(1);
  std::mt19937 rng(11);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 80; ++length) lengths.push_back(length);
  for (size_t length : {size_t(255), size_t(256), size_t(1000), pages_a.size()}) lengths.push_back(length);
  for (const KeyCompare& compare : Compares()) {
    for (size_t length : lengths) {
      if (length < compare.shortest) continue;
      const std::vector<Byte> key = RandomPath(rng, length, static_cast<int>(length % 4));
      for (int placing = 0; placing < 4; ++placing) {
        std::fill(pages_a.begin(), pages_a.end(), Byte(0xA5));
        std::fill(pages_b.begin(), pages_b.end(), Byte(0x5A));
        Byte* a = placing & 1 ? pages_a.end() - length : pages_a.begin();
        Byte* b = placing & 2 ? pages_b.end() - length : pages_b.begin();
        std::copy(key.begin(), key.end(), a);
        std::copy(key.begin(), key.end(), b);
        const UInt32 n = static_cast<UInt32>(length);
        EXPECT_TRUE(compare.equal(a, b, n)) << compare.name << " " << length << " " << placing;
        if (length == 0) continue;
        for (size_t at : {size_t(0), length - 1}) {
          b[at] ^= 0x40;
          EXPECT_FALSE(compare.equal(a, b, n)) << compare.name << " " << length << " at " << at;
          b[at] ^= 0x40;
        }
      }
    }
  }
}

TEST(KeyWords, ThePassIsChosenFromTheProcessorsFeatureFlags) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  const bool sse2 = (edx & bit_SSE2) != 0;
  EXPECT_EQ(ProcessorHasSse2(), sse2);
  TCompileCache* cache = TCompileCache::Create();  // chooses the pass, as start-up does
  EXPECT_EQ(KeyPassUsesSse2(), sse2);
  delete cache;
}

TEST(KeyWords, TableFindsKeysStoredAtOtherAlignments) {
  // The table compares a path at one alignment with its stored copy at another.
  TStringIntegerHash* table = new TStringIntegerHash;
  std::mt19937 rng(5);
  std::vector<std::vector<Byte>> paths;
  for (size_t length = 1; length <= 70; ++length) paths.push_back(RandomPath(rng, length, 0));
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<Byte> z = paths[i];
    z.push_back(0);
    table->Add(PathKeyOf(reinterpret_cast<const char*>(z.data())), static_cast<Int32>(i));
  }
  for (size_t offset = 1; offset < 8; ++offset) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::vector<Byte> buffer(offset, 0x33);
      buffer.insert(buffer.end(), paths[i].begin(), paths[i].end());
      buffer.push_back(0);
      const char* at = reinterpret_cast<const char*>(buffer.data() + offset);
      Int32 value = -5;
      ASSERT_TRUE(table->Find(PathKeyOf(at), value)) << i;
      EXPECT_EQ(value, static_cast<Int32>(i));
      buffer[offset + paths[i].size() - 1] ^= 0x80;  // the last byte differs
      EXPECT_FALSE(table->Find(PathKeyOf(at), value)) << i;
    }
  }
  delete table;
}

}  // namespace
