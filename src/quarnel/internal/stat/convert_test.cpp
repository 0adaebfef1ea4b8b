/*
 * Checks the monitor-response decoder on byte layouts built record by record. Response assembles
 * the 48-byte head and little-endian records, either with computed or deliberately wrong lengths.
 * ConvertExact copies those bytes into a heap block of exactly that size, so any read past the end
 * shows up under AddressSanitizer. The table compares either the JSON of the decoded statistics or
 * the exact error text; error offsets count from the first byte after the head.
 */
#include "quarnel/internal/stat/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qdbus::quarnel::internal::stat {
namespace {

// A monitor response under construction: the 48-byte head, then records.
class Response {
 public:
  // Zero bytes stand in for the RPC header and monitor head, which the decoder skips without
  // reading.
  Response() : bytes_(48, 0) {}

  // A record with its length computed from the payload.
  Response& Record(uint32_t key, const std::vector<uint8_t>& payload) {
    // The length field counts the 8-byte record head too; for example, an 8-byte status payload
    // gives 16.
    return RawRecord(static_cast<uint32_t>(payload.size() + 8), key, payload);
  }
  // A record whose length field says `length`, whatever follows.
  Response& RawRecord(uint32_t length, uint32_t key, const std::vector<uint8_t>& payload) {
    // Length and then key are written little-endian, the order the decoder reads them.
    Put32(length);
    Put32(key);
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }
  Response& Status(uint64_t v, size_t pad = 0) {
    std::vector<uint8_t> p = U64(v);
    // Pad bytes follow the status value inside the same record, so the record's length covers
    // them; the decoder must skip them and still find the next record.
    p.resize(p.size() + pad, 0xee);
    return Record(88, p);
  }
  // A key-38 record: the count, then one 32-byte entry per state.
  Response& Servers(int64_t count, const std::vector<uint32_t>& states) {
    std::vector<uint8_t> p = U64(static_cast<uint64_t>(count));
    for (uint32_t s : states) {
      std::vector<uint8_t> e(32, 0xab);
      // The entry's state occupies the first four bytes, little-endian; the remaining 28 bytes are
      // 0xab filler the decoder should ignore.
      for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(s >> (8 * i));
      p.insert(p.end(), e.begin(), e.end());
    }
    return Record(38, p);
  }
  Response& Bytes(size_t n) {
    // Raw filler after the records, used to leave a tail too short for a record head.
    bytes_.resize(bytes_.size() + n, 0x5a);
    return *this;
  }
  Response& Truncate(size_t n) {
    bytes_.resize(n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  static std::vector<uint8_t> U64(uint64_t v) {
    std::vector<uint8_t> p(8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    return p;
  }

 private:
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

// Decodes from a heap block of exactly the response's size, so that a read past its end is an
// AddressSanitizer report.
base::Result<::qdbus::stat::Cluster> ConvertExact(const std::vector<uint8_t>& bytes) {
  // An empty response still gets a one-byte block so the pointer is valid, while Convert is told
  // size 0.
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return Convert(block.get(), bytes.size());
}

TEST(ConvertTest, Table) {
  struct Case {
    std::string name;
    std::vector<uint8_t> response;
    std::string want_json;   // when it succeeds
    std::string want_error;  // when it fails
  } cases[] = {
      {"head only", Response().bytes(), "{}", ""},
      {"47 bytes", Response().Truncate(47).bytes(), "", "JUQ_MDS_MONITOR_REQ response is too small: expected 48, got 47"},
      {"empty", {}, "", "JUQ_MDS_MONITOR_REQ response is too small: expected 48, got 0"},
      {"4 bytes behind the last record", Response().Status(1).Bytes(4).bytes(), "",
       "malformed JUQ_MDS_MONITOR_REQ response at offset 16"},
      {"record 1 byte past the end", Response().Status(2).RawRecord(17, 7, std::vector<uint8_t>(8)).bytes(), "",
       "malformed JUQ_MDS_MONITOR_REQ response at offset 16"},
      {"record length 0", Response().RawRecord(0, 88, std::vector<uint8_t>(8)).bytes(), "",
       "invalid perf counter size: expected 8, got 0"},
      {"record length 4", Response().RawRecord(4, 7, std::vector<uint8_t>(4)).bytes(), "",
       "invalid perf counter size: expected 8, got 4"},
      {"length 8, unknown key skipped", Response().Record(7, {}).Status(3).bytes(), R"({"status":"failure"})", ""},
      {"length 8 with key 88", Response().Record(88, {}).bytes(), "", "invalid perf counter content size: expected 8, got 0"},
      {"length 8 with key 38", Response().Record(38, {}).bytes(), "", "invalid perf counter content size: expected 8, got 0"},
      {"key 88 short payload", Response().Record(88, {1, 0, 0, 0}).bytes(), "",
       "invalid perf counter content size: expected 8, got 4"},
      {"status 4", Response().Status(4).bytes(), "{}", ""},
      {"status 0", Response().Status(0).bytes(), R"({"status":"unknown"})", ""},
      {"two status records", Response().Status(3).Status(2).bytes(), R"({"status":"degraded"})", ""},
      {"later unknown status stands", Response().Status(1).Status(99).bytes(), "{}", ""},
      {"count 0", Response().Servers(0, {}).bytes(), "{}", ""},
      {"negative count", Response().Servers(-1, {2}).bytes(), "{}", ""},
      {"count 3 with room for 2", Response().Servers(3, {2, 2}).bytes(), "",
       "invalid perf counter content size: expected 104, got 72"},
      {"count 3 with room for 2 after a status", Response().Status(1).Servers(3, {2, 2}).bytes(), "",
       "invalid perf counter content size: expected 104, got 72"},
      {"entry state 5", Response().Servers(1, {5}).bytes(), R"({"mds":[{}]})", ""},
      {"every server state", Response().Servers(3, {0, 1, 2}).bytes(),
       R"({"mds":[{"status":"unavailable"},{"status":"stale"},{"status":"available"}]})", ""},
      {"two server records", Response().Servers(2, {2, 1}).Servers(1, {0}).bytes(),
       R"({"mds":[{"status":"available"},{"status":"stale"},{"status":"unavailable"}]})", ""},
      {"count below the entries present", Response().Servers(1, {2, 0}).Status(2).bytes(),
       R"({"status":"degraded","mds":[{"status":"available"}]})", ""},
      {"24-byte status record", Response().Status(1, 8).Servers(1, {1}).bytes(),
       R"({"status":"healthy","mds":[{"status":"stale"}]})", ""},
      {"huge count", Response().Servers(INT64_MAX, {2}).bytes(), "",
       "invalid perf counter content size: expected 72, got 40"},
      {"record length near 2^32", Response().Status(1).RawRecord(0xffffffffu, 88, Response::U64(1)).bytes(), "",
       "malformed JUQ_MDS_MONITOR_REQ response at offset 16"},
      {"as the simulator answers",
       Response().Record(1, Response::U64(42)).Status(1).Servers(2, {2, 0}).Record(2, Response::U64(7)).bytes(),
       R"({"status":"healthy","mds":[{"status":"available"},{"status":"unavailable"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ConvertExact(c.response);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err.Text();
      EXPECT_EQ(::qdbus::stat::ToJson(got.value), c.want_json);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err.Text(), c.want_error);
      // Whatever had been decoded before the failing record is dropped.
      EXPECT_EQ(got.value, ::qdbus::stat::Cluster{}) << "nothing decoded is returned with an error";
    }
  }
}

// The header's length field is not what bounds the decoding: only the size given is.
TEST(ConvertTest, SizeBoundsTheRecordsNotTheHeader) {
  // 48-byte head, a 16-byte status record, then 4 filler bytes.
  auto bytes = Response().Status(2).Bytes(4).bytes();
  bytes[0] = 48;  // a header claiming that nothing follows
  // Cut to 64 bytes = head + one record, which leaves out the 4 filler bytes that would otherwise
  // be a malformed tail.
  auto got = ConvertExact(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64));
  ASSERT_TRUE(got.ok()) << got.err.Text();
  EXPECT_EQ(got.value.status, ::qdbus::stat::ClusterStatus::kDegraded);
}

}  // namespace
}  // namespace qdbus::quarnel::internal::stat
