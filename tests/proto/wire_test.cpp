// Golden wire bytes: the central service decodes exactly these.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vigil3.pb.h"

namespace {

std::string Hex(const std::string& b) {
  // Writes two lowercase digits per byte, high nibble first, so the golden strings compare as
  // plain text.
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& h) {
  // Reads pairs of hex digits. A trailing odd digit is ignored, and stoi throws on a pair with no
  // hex digit.
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Every field of a record, each in its number's slot (4..10).
const char* kFullRecord =
    "221c7379732e686f73742e6d656d6f72792e757365642e70657263656e74"  // 4 Metric
    "2a0831302e302e302e31"                                          // 5 Endpoint
    "320a6465766963653d736461"                                      // 6 Tags
    "390000000000c04240"                                            // 7 Value 37.5, fixed64 LE
    "4080e2cfaa06"                                                  // 8 Timestamp 1700000000
    "4a056761756765"                                                // 9 MetricType
    "503c";                                                         // 10 Frequency 60

// Holds the same values as kFullRecord's annotated fields, so one record is checked both when
// encoding and when decoding.
vigil3::TransferRequest_MetricValue FullRecord() {
  vigil3::TransferRequest_MetricValue v;
  v.set_metric("sys.host.memory.used.percent");
  v.set_endpoint("10.0.0.1");
  v.set_tags("device=sda");
  v.set_value(37.5);
  v.set_timestamp(1700000000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

// Encoding must produce the golden bytes exactly, in field-number order, and the golden bytes must
// decode back to the same values.
TEST(Wire, RecordWithEveryField) {
  std::string bytes;
  ASSERT_TRUE(FullRecord().SerializeToString(&bytes));
  EXPECT_EQ(Hex(bytes), kFullRecord);

  vigil3::TransferRequest_MetricValue back;
  ASSERT_TRUE(back.ParseFromString(Unhex(kFullRecord)));
  EXPECT_EQ(back.metric(), "sys.host.memory.used.percent");
  EXPECT_EQ(back.value(), 37.5);
  EXPECT_EQ(back.timestamp(), 1700000000);
  EXPECT_EQ(back.frequency(), 60);
}

// The nested record must travel as field 3 between Ip and Token, with the golden record bytes
// unchanged inside it.
TEST(Wire, RequestCarriesRecordsAsField3) {
  vigil3::TransferRequest req;
  req.set_sessionid("sid");
  req.set_ip("10.0.0.1");
  *req.add_metricvalues() = FullRecord();
  req.set_token("tok");
  std::string bytes;
  ASSERT_TRUE(req.SerializeToString(&bytes));
  EXPECT_EQ(Hex(bytes), std::string("0a03736964120831302e302e302e31") + "1a4c" + kFullRecord + "2203746f6b");
}

// A negative int64 is written as a sign-extended varint, so -1 takes the full ten bytes, and it
// must decode back to -1.
TEST(Wire, NegativeTimestampTakesTenBytes) {
  vigil3::TransferRequest_MetricValue v;
  v.set_metric("m");
  v.set_timestamp(-1);
  std::string bytes;
  ASSERT_TRUE(v.SerializeToString(&bytes));
  EXPECT_EQ(Hex(bytes), "22016d" "40" "ffffffffffffffffff01");
  vigil3::TransferRequest_MetricValue back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.timestamp(), -1);
}

// Proto3 leaves out empty repeated fields and default-valued scalars, so an all-default record
// encodes to no bytes.
TEST(Wire, EmptyMetricValuesIsLeftOut) {
  vigil3::TransferRequest req;
  req.set_sessionid("sid");
  req.set_ip("10.0.0.1");
  req.set_token("tok");
  std::string bytes;
  ASSERT_TRUE(req.SerializeToString(&bytes));
  EXPECT_EQ(Hex(bytes), "0a03736964" "120831302e302e302e31" "2203746f6b");

  vigil3::TransferRequest_MetricValue zero;
  EXPECT_EQ(zero.SerializeAsString(), "");
}

// NaN never equals itself, so the check is isnan rather than a value comparison.
TEST(Wire, NaNTravelsLikeAnyDouble) {
  vigil3::TransferRequest_MetricValue v;
  v.set_value(std::nan(""));
  vigil3::TransferRequest_MetricValue back;
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  EXPECT_TRUE(std::isnan(back.value()));
}

TEST(Wire, UnknownFieldsAreKeptOnReencoding) {
  struct Case {
    const char* name;
    const char* hex;  // known fields first: the runtime writes unknown ones last
  };
  const Case cases[] = {
      // Total 5 (11), then a varint field 3 and a text field 20 the schema lacks.
      {"transfer reply", "5805" "1807" "a2010278" "79"},
      // FlinkResponse numbers Total 13, so 11 and 12 are unknown to it.
      {"flink reply", "6801" "5801" "6002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = Unhex(c.hex);
    std::string out;
    // The case name selects which reply type to decode into.
    if (std::string(c.name) == "transfer reply") {
      vigil3::TransferResponse r;
      ASSERT_TRUE(r.ParseFromString(in));
      EXPECT_EQ(r.total(), 5);
      // Both fields the schema lacks are kept in the unknown set, and re-encoding writes them back
      // byte for byte.
      EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 2);
      out = r.SerializeAsString();
    } else {
      vigil3::FlinkResponse r;
      ASSERT_TRUE(r.ParseFromString(in));
      EXPECT_EQ(r.total(), 1);
      EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 2);
      out = r.SerializeAsString();
    }
    EXPECT_EQ(Hex(out), c.hex);
  }
}

// Repeated scalars are packed by default in proto3, while decoders must also accept the unpacked
// form. 70000 does not fit 16 bits but is a valid uint32.
TEST(Wire, PortsArePackedAndAlsoReadUnpacked) {
  vigil3::AgentPluginsResponse r;
  r.add_ports(80);
  r.add_ports(443);
  r.add_ports(70000);  // above 65535: still a 32-bit field
  EXPECT_EQ(Hex(r.SerializeAsString()), "5a0650bb03f0a204");

  vigil3::AgentPluginsResponse back;
  ASSERT_TRUE(back.ParseFromString(Unhex("5850" "58bb03")));  // one field 11 per port
  ASSERT_EQ(back.ports_size(), 2);
  EXPECT_EQ(back.ports(0), 80u);
  EXPECT_EQ(back.ports(1), 443u);
}

TEST(Wire, InvalidUtf8TextFailsToDecode) {
  vigil3::TransferResponse r;
  // Proto3 string fields are checked as UTF-8 while parsing, so the whole decode fails.
  EXPECT_FALSE(r.ParseFromString(Unhex("7202ff41")));  // Message = "\xffA"
}

}  // namespace
