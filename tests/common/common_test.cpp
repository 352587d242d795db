/*
 * Tests the shared helpers: byte buffers, base64, time text, random ids, hashing and sealing,
 * JSON, the task pool, one-shot channels and guarded values. Known answers cover the fixed
 * formats. The byte buffer and the JSON code are also compared with std::vector and the JSON
 * library on many generated inputs, whose generators start from fixed seeds so that a failure
 * comes back on the next run. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/oneshot.hpp"
#include "common/os_error.hpp"
#include "common/random.hpp"
#include "common/rfc3339.hpp"
#include "common/task_pool.hpp"

namespace rilo {
namespace {

// Random edits applied to Bytes and to std::vector side by side, including
// inserting a piece of the buffer into itself, must leave the same bytes.
TEST(Bytes, EditsAgreeWithStdVector) {
  std::mt19937 random(7);
  // Gives 0 to n inclusive, so a position may be the end of the buffer and a length may be zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % (n + 1)); };
  Bytes bytes;
  std::vector<std::uint8_t> model;
  for (int step = 0; step < 20000; ++step) {
    const auto value = static_cast<std::uint8_t>(random());
    switch (random() % 9) {
      case 0:
        bytes.push_back(value), model.push_back(value);
        break;
      // Resizing to at most 300 both cuts and grows the buffer, and keeps it from growing without
      // limit over the 20000 steps.
      case 1: {
        const std::size_t n = pick(300);
        bytes.resize(n, value), model.resize(n, value);
        break;
      }
      case 2: {
        const std::size_t at = pick(model.size()), n = pick(40);
        bytes.insert(bytes.begin() + at, n, value), model.insert(model.begin() + at, n, value);
        break;
      }
      case 3: {
        const std::string text(pick(50), static_cast<char>(value));
        const std::size_t at = pick(model.size());
        bytes.insert(bytes.begin() + at, text.begin(), text.end());
        model.insert(model.begin() + at, text.begin(), text.end());
        break;
      }
      case 4: {
        // The piece lies within the buffer, and the place to insert it may be inside the piece
        // itself, so the buffer must cope with its source moving during the insert.
        const std::size_t from = pick(model.size()), to = from + pick(model.size() - from), at = pick(model.size());
        bytes.insert(bytes.begin() + at, bytes.begin() + from, bytes.begin() + to);
        // std::vector does not allow inserting a range of its own elements, so the model copies
        // the piece first.
        const std::vector<std::uint8_t> piece(model.begin() + from, model.begin() + to);
        model.insert(model.begin() + at, piece.begin(), piece.end());
        break;
      }
      case 5: {
        // At most 30 bytes go at a time, so that the buffer is not emptied too often for the other
        // edits to matter.
        const std::size_t from = pick(model.size()), to = from + pick(std::min<std::size_t>(model.size() - from, 30));
        bytes.erase(bytes.begin() + from, bytes.begin() + to), model.erase(model.begin() + from, model.begin() + to);
        break;
      }
      // Emptying the buffer, giving up its storage and moving a copy back must bring back the same
      // bytes.
      case 6: {
        Bytes copy = bytes;
        bytes.clear();
        bytes.shrink_to_fit();
        bytes = std::move(copy);
        break;
      }
      case 7: {
        // New bytes of resize(n) are unset: give them values afterwards.
        const std::size_t old = model.size(), n = old + pick(100);
        bytes.resize(n), model.resize(n);
        for (std::size_t i = old; i < n; ++i) bytes[i] = model[i] = static_cast<std::uint8_t>(i);
        break;
      }
      default:
        // pop_back on an empty vector is undefined, so an empty buffer is left as it is.
        if (!model.empty()) bytes.pop_back(), model.pop_back();
    }
    // The sizes come first because std::equal reads as many bytes from the model as the buffer
    // holds. The test stops at the first difference, as every later step would build on it.
    ASSERT_EQ(bytes.size(), model.size()) << "step " << step;
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model.begin())) << "step " << step;
  }
  EXPECT_EQ((Bytes{1, 2}), (Bytes{1, 2}));
  EXPECT_LT((Bytes{1, 2}), (Bytes{1, 3}));
  // A buffer that is a prefix of another sorts before it.
  EXPECT_LT((Bytes{1, 2}), (Bytes{1, 2, 0}));
  EXPECT_EQ(Bytes(3, 9), (Bytes{9, 9, 9}));
  EXPECT_THROW(Bytes().at(0), std::out_of_range);
}

TEST(Base64, EncodesInBothAlphabets) {
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ: +/+/ in one and -_-_ in the other. The last two bytes leave a group that
  // needs one padding character.
  const Bytes bytes = {0xfb, 0xff, 0xbf, 0x00, 0x10};
  EXPECT_EQ(base64_encode(bytes), "+/+/ABA=");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded), "-_-_ABA");
  EXPECT_EQ(base64_encode(as_bytes("")), "");
  EXPECT_EQ(base64_encode(as_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(as_bytes("foo")), "Zm9v");
}

TEST(Base64, StrictUnpaddedUrlSafeDecoding) {
  // An empty optional means that the text must be refused, which keeps it apart from the empty
  // text, a valid input that decodes to no bytes.
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  // For the trailing bits: Z and h stand for 25 and 33, or 011001 100001. The first 8 bits are the
  // letter f and the last four, 0001, belong to no byte, so Zh is refused while Zg, ending in
  // 0000, is read.
  const Case cases[] = {
      {"", std::string()},          {"Zg", std::string("f")}, {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zg==", std::nullopt},   // padding refused
      {"Zm8=", std::nullopt},                                 // padding refused
      {"Zh", std::nullopt},                                   // non-zero trailing bits
      {"Zm9", std::nullopt},                                  // non-zero trailing bits
      {"Z", std::nullopt},                                    // impossible length
      {"Zm+v", std::nullopt},                                 // standard alphabet character
      {"Zm/v", std::nullopt},       {"Zm 9v", std::nullopt},  // white space
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64url_decode(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(std::string(as_text(*got)), *c.decoded) << c.text;
    }
  }
}

TEST(Base64, StrictPaddedStandardDecoding) {
  EXPECT_EQ(base64_decode("+/+/ABA="), (Bytes{0xfb, 0xff, 0xbf, 0x00, 0x10}));
  EXPECT_FALSE(base64_decode("Zg").has_value());    // padding required
  EXPECT_FALSE(base64_decode("Zh==").has_value());  // trailing bits
  EXPECT_FALSE(base64_decode("Zg=a").has_value());  // padding in the middle
  EXPECT_FALSE(base64_decode("Z===").has_value());
  EXPECT_FALSE(base64_decode("-_-_ABA=").has_value());  // URL-safe alphabet
}

TEST(Base64, RoundTripsEveryLength) {
  // Lengths 0 to 39 cover the empty input and, many times over, each remainder of a division by 3,
  // which decides how the last group is written.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes bytes = secure_random_bytes(n);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Rfc3339, WritesTheFewestExactFractionDigitsAndPlusZeroOffset) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction grows in groups of three digits: 120000 ns is 0.00012 s, which does not fit three
  // digits and so is written .000120 with its last zero. The table also has a leap day and a
  // second before 1970.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1797407491, 0, "2026-12-16T07:51:31+00:00"},
      {1797407491, 500000000, "2026-12-16T07:51:31.500+00:00"},
      {1797407491, 1000000, "2026-12-16T07:51:31.001+00:00"},
      {1797407491, 1000, "2026-12-16T07:51:31.000001+00:00"},
      {1797407491, 120000, "2026-12-16T07:51:31.000120+00:00"},
      {1797407491, 1, "2026-12-16T07:51:31.000000001+00:00"},
      {1797407491, 999999999, "2026-12-16T07:51:31.999999999+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.seconds, c.nanos), c.text);
}

TEST(RandomIds, AreHexAndUuidV4Shaped) {
  std::set<std::string> seen;
  // The fixed 4 is the version digit, and 8, 9, a or b is the digit that holds the variant bits.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    std::string id = random_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
    // The insert reports false for an id already in the set, so this checks that no two of the 200
    // ids are equal.
    EXPECT_TRUE(seen.insert(id).second);
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
  }
}

TEST(Crypto, Sha256KnownAnswerAndIncremental) {
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in parts, one of them empty, must give the same digest as hashing it in one
  // call.
  Sha256 h = Sha256::create().value();
  h.update(as_bytes("a"));
  h.update(as_bytes(""));
  h.update(as_bytes("bc"));
  EXPECT_EQ(hex_encode(h.finish()), sha256_hex(as_bytes("abc")));
}

TEST(Crypto, AesGcmSealsOpensAndRejectsTampering) {
  Bytes key = secure_random_bytes(32), nonce = secure_random_bytes(12);
  Bytes sealed = aes256gcm_seal(key, nonce, as_bytes("scope"), as_bytes("secret text")).value();
  // The ciphertext is as long as the plaintext, 11 bytes, and the 16-byte tag follows it.
  ASSERT_EQ(sealed.size(), 11u + 16u);
  auto opened = aes256gcm_open(key, nonce, as_bytes("scope"), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(as_text(*opened)), "secret text");
  // The scope is not stored in the sealed bytes but is covered by the tag, so opening under
  // another scope fails even with the right key and nonce.
  EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes("other"), sealed));
  Bytes tampered = sealed;
  tampered[3] ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes("scope"), tampered));
  // 15 bytes cannot even hold the tag, so this input must be refused by its length alone.
  EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes("scope"), ByteView(sealed).first(15)));
  // A key of the wrong length is an error; it is not padded.
  EXPECT_FALSE(aes256gcm_seal(ByteView(key).first(16), nonce, {}, as_bytes("x")).has_value());
  // NIST-style known answer: empty plaintext, zero key and nonce.
  Bytes zero_key(32, 0), zero_nonce(12, 0);
  EXPECT_EQ(hex_encode(aes256gcm_seal(zero_key, zero_nonce, {}, {}).value()), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(OsError, DescribesWithNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

TEST(Json, RefusesDuplicateKeysAndDeepNesting) {
  // The same key may appear again at another depth; only a repeat within one object is refused.
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})").has_value());
  auto dup = parse_json(R"({"a":1,"b":{"c":2,"c":3}})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate key `c`"), std::string::npos);
  EXPECT_FALSE(parse_json(std::string(10000, '[') + std::string(10000, ']')).has_value());
  EXPECT_FALSE(parse_json("{").has_value());
  // Members are written in the order given, not sorted: z stays before a.
  EXPECT_EQ(to_json_text(Json{{"z", 1}, {"a", nullptr}}), R"({"z":1,"a":null})");
}

TEST(Json, ObjectsOfEverySizeKeepTheirMembersInOrder) {
  // Objects that grow past each step of their storage, with long values:
  // read as the library reads them, and refused with a key given again last.
  for (int count : {1, 4, 5, 9, 33}) {
    // The keys run downwards, for a count of 4 as k3, k2, k1, k0. A reader that sorted its members
    // would put k0 first and fail the check on the first key.
    std::string text = "{";
    for (int i = 0; i < count; ++i)
      text += (i ? ",\"k" : "\"k") + std::to_string(count - 1 - i) + "\":\"" + std::string(1000 + i, 'v') + "\"";
    Json quick;
    ASSERT_TRUE(parse_json_quickly(text + "}", quick)) << count;
    EXPECT_EQ(quick, Json::parse(text + "}")) << count;
    EXPECT_EQ(quick.begin().key(), "k" + std::to_string(count - 1));
    // Adding k0 again repeats the last member, so the check for duplicates has to look through the
    // whole object.
    EXPECT_FALSE(parse_json(text + "," + "\"k0\":1}").has_value()) << count;
  }
}

TEST(Json, LongValuesWrittenInPiecesMakeTheSameText) {
  // Escapes, controls and characters of 2 to 4 bytes falling on every
  // offset, long enough for several pieces; then one invalid byte.
  std::string text;
  // The size added to each round changes in its number of digits, which shifts the characters that
  // follow to other offsets.
  while (text.size() < 700 * 1024)
    text += "ab\"c\\d\n\x01 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::to_string(text.size());
  std::string invalid = text;
  // The byte FF never occurs in UTF-8, so this string can only be written with replacement
  // characters.
  invalid[400 * 1024] = '\xFF';
  Json many = Json::array();
  // Many small objects must be split into pieces as well, not only one long string.
  for (int i = 0; i < 40000; ++i) many.push_back(Json{{"id", i}, {"name", "item \"" + std::to_string(i) + "\""}});
  for (const Json& value : {Json(text), Json{{"a", text}, {"b", Json::array({invalid, 1, text})}}, many}) {
    std::string joined;
    std::size_t pieces = 0;
    write_json_text(value, "\n", [&](std::string_view piece) {
      joined += piece;
      ++pieces;
    });
    EXPECT_GT(pieces, 1u);
    // The replace handler is needed for the string with the invalid byte, as the library's dump
    // throws on it by default.
    EXPECT_EQ(joined, value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    EXPECT_EQ(joined, to_json_text(value) + "\n");
    // The replaced text is valid, so it can be read again, and writing it a second time must
    // change nothing.
    auto again = parse_json(joined);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_json_text(*again) + "\n", joined);
  }
}

TEST(Json, StringWriterMakesTheSameTextFromPiecesCutAnywhere) {
  // Escapes, controls and characters of 2 to 4 bytes, given in pieces of
  // random sizes (from single bytes to more than the writer's own pieces),
  // so that every kind of character is split between two pieces somewhere.
  std::string text;
  while (text.size() < 600 * 1024)
    text += "ab\"c\\d\n\x01 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::to_string(text.size());
  const std::string expected = Json(text).dump();
  std::uint32_t seed = 7;
  // A small generator with a fixed seed, so the same cuts are made on each run. It gives 0 to n -
  // 1; the shift drops the low bits, which repeat after short periods in this kind of generator.
  auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  // The largest piece decides the mix: with 1 each piece is a single byte, and with the size of
  // the text a piece may hold all that is left.
  for (std::size_t largest : {text.size(), std::size_t{1}, std::size_t{8}, std::size_t{300 * 1024}}) {
    JsonStringWriter writer(text.size());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = 1 + next(largest);
      // substr cuts a piece that is too long at the end of the text, so the position may pass the
      // end, which also stops the loop.
      ASSERT_TRUE(writer.append(std::string_view(text).substr(at, n)));
      at += n;
    }
    auto value = writer.finish();
    ASSERT_TRUE(value.has_value()) << largest;
    EXPECT_EQ(to_json_text(*value), expected) << largest;
    std::string joined;
    // The finished value must also work as a member of a larger object.
    write_json_text(Json{{"ok", *value}}, "\n", [&](std::string_view piece) { joined += piece; });
    EXPECT_EQ(joined, R"({"ok":)" + expected + "}\n") << largest;
    auto again = parse_json(joined);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->at("ok"), text) << largest;
  }

  // Not UTF-8, whether the fault is within a piece or across two.
  const std::pair<std::string, std::string> invalid[] = {{"ab", "\xFF"},         {"ab\xC3", "("},
                                                         {"\xE0", "\x80\x80"},   {"\xED\xA0", "\x80"},
                                                         {"ab\xF0\x9F", "\x98"}, {"\xC0\xAF", ""}};
  // Some faults show only in the second piece: E0 may start a character, but 80 cannot follow it.
  // After F0 9F 98 one byte is still due, so only finish can tell that the text ended too early.
  for (const auto& [first, second] : invalid) {
    JsonStringWriter writer;
    // The first piece may already be refused, and then the second is not given. finish must fail
    // in both cases.
    if (writer.append(first)) writer.append(second);
    EXPECT_FALSE(writer.finish().has_value()) << first << second;
  }
}

TEST(Json, StringsOfEveryShapeAtEveryOffsetReadAndWriteAsTheLibraryDoes) {
  // String bodies made of escapes, runs of backslashes, quotes and
  // characters of 1 to 4 bytes, each after 0 to 65 plain bytes so that
  // every piece falls on every place of a 16-byte block and of the 64 bytes
  // the closing quote is looked for in; then each with one fault put in.
  // The quick reader must read every valid body on its own.
  const std::vector<std::string> pieces = {"a",
                                           "bc",
                                           " ",
                                           R"(\")",
                                           R"(\\)",
                                           R"(\\\")",
                                           R"(\\\\)",
                                           R"(\/)",
                                           R"(\n)",
                                           R"(\t)",
                                           R"(\b)",
                                           R"(\f)",
                                           R"(\r)",
                                           R"(\u00e9)",
                                           R"(\ud83d\ude00)",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "0123456789abcdef"};
  // A fault does not always break the text: a lone backslash put before bc makes the valid escape
  // \b. The checks below therefore ask the library whether the result is valid.
  const std::vector<std::string> faults = {R"(\x)", "\x01", R"(\u12)", R"(\udc00)", "\xFF", "\xC3", R"(")", "\\"};
  std::uint32_t seed = 12345;
  auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; ++round) {
    std::string body;
    for (std::size_t n = 1 + next(40); n > 0; --n) body += pieces[next(pieces.size())];
    for (std::size_t offset = 0; offset < 66; ++offset) {
      const std::string text = "[\"" + std::string(offset, 'a') + body + "\",1]";
      auto ours = parse_json(text);
      ASSERT_TRUE(ours.has_value()) << text;
      const Json theirs = Json::parse(text);
      ASSERT_EQ(*ours, theirs) << text;
      // The quick reader reads every valid body itself.
      Json quick;
      ASSERT_TRUE(parse_json_quickly(text, quick)) << text;
      ASSERT_EQ(quick, theirs) << text;
      ASSERT_EQ(to_json_text(theirs), theirs.dump()) << text;
      std::string broken = text;
      // The 2 skips the bracket and the opening quote, and the offset skips the plain bytes. The
      // fault then lands anywhere in the body, even inside an escape or a character, or right
      // before the closing quote.
      broken.insert(2 + offset + next(body.size() + 1), faults[next(faults.size())]);
      EXPECT_EQ(parse_json(broken).has_value(), Json::accept(broken)) << broken;
      // On these texts the quick reader may give up on one that is valid, but it must not accept
      // one that the library refuses.
      EXPECT_TRUE(!parse_json_quickly(broken, quick) || Json::accept(broken)) << broken;
    }
  }
}

TEST(TaskPool, RunsTasksConcurrentlyAndSurvivesThrowingTasks) {
  TaskPool pool(8);
  auto [tx1, rx1] = OneShot<int>::make();
  auto [tx2, rx2] = OneShot<int>::make();
  // The exception must end only its own task: the two tasks after it still have to run.
  pool.spawn([] { throw std::runtime_error("boom"); });
  // The first task waits for the second: only a pool that grows finishes.
  pool.spawn([rx = std::move(rx2), tx = std::move(tx1)]() mutable {
    // The time limit keeps the test from hanging. If the second task never ran, -1 + 1 would send
    // 0 and the check for 42 would fail.
    auto v = rx.receive_for(std::chrono::seconds(10));
    tx.send(v.value_or(-1) + 1);
  });
  pool.spawn([tx = std::move(tx2)]() mutable { tx.send(41); });
  EXPECT_EQ(rx1.receive_for(std::chrono::seconds(10)), 42);
  EXPECT_GE(pool.thread_count(), 2u);
}

TEST(TaskPool, RunBlockingTurnsExceptionsIntoFailure) {
  auto good = run_blocking([] { return 7; });
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);
  // The caller gets a fixed message, not the text of the exception.
  auto bad = run_blocking([]() -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "the task could not complete");
}

TEST(OneShot, ReportsDroppedSenderAndTimeOut) {
  {
    // Moving the sender into the inner block destroys it there without a value sent. The receiver
    // must then return empty instead of waiting for good.
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.receive(), std::nullopt);
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    EXPECT_EQ(rx.receive_for(std::chrono::milliseconds(20)), std::nullopt);
    tx.send(1);  // late answer is simply dropped
  }
}

TEST(Guarded, PoisonsWhenTheHolderThrows) {
  Guarded<int> value(1);
  {
    // The block releases the lock before the next one is taken. A release without an exception
    // must leave the value usable.
    auto lock = value.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
  }
  EXPECT_FALSE(value.is_poisoned());
  try {
    // The exception destroys this lock while the stack unwinds, and that marks the value as
    // poisoned. From then on lock() gives no access.
    auto lock = value.lock();
    **lock = 3;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock().has_value());
}

}  // namespace
}  // namespace rilo
