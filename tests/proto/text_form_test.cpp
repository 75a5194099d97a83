/*
 * Tests message::textform::String, the one-line text form of a message, and EnumString. The token
 * is left out while the caller's message keeps it, and a null message prints as "<nil>". An empty
 * message prints as "", enums print by name or else by number, and unknown fields print by number.
 * Text values print with escapes.
 */
#include <gtest/gtest.h>

#include <string>

#include "message/proto3/vigil3/text_form.h"
#include "vigil3.pb.h"

namespace {

using message::textform::String;

TEST(TextForm, RequestWithoutToken) {
  vigil3::TransferRequest req;
  req.set_sessionid("sid-1");
  req.set_ip("10.0.0.1");
  req.set_token("s3cr3t-token");
  auto* v = req.add_metricvalues();
  v->set_metric("sys.host.loadavg1min");
  v->set_value(0.5);
  v->set_timestamp(1700000000);

  std::string s = String(&req);
  EXPECT_EQ(s.find("Token"), std::string::npos) << s;
  EXPECT_EQ(s.find("s3cr3t"), std::string::npos) << s;
  // The whole message, nested records included, must fit on one line.
  EXPECT_EQ(s.find('\n'), std::string::npos) << s;
  EXPECT_NE(s.find("SessionId: \"sid-1\""), std::string::npos) << s;
  EXPECT_NE(s.find("MetricValues {"), std::string::npos) << s;
  EXPECT_NE(s.find("Metric: \"sys.host.loadavg1min\""), std::string::npos) << s;
  EXPECT_NE(s.find("Timestamp: 1700000000"), std::string::npos) << s;
  // The caller's request keeps its token.
  EXPECT_EQ(req.token(), "s3cr3t-token");

  vigil3::TransferStringRequest sreq;
  sreq.set_token("other-secret");
  // A message whose only set field is the token renders as nothing at all.
  EXPECT_EQ(String(&sreq), "");
}

TEST(TextForm, Cases) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  vigil3::SingleRequest hour;
  hour.set_section(vigil3::HOUR);
  vigil3::SingleRequest unknown_enum;
  // Proto3 enums keep numbers they do not name, so 12 is stored and must print as a number.
  unknown_enum.set_section(static_cast<vigil3::SECTION>(12));
  vigil3::TransferResponse unknown_field;
  // Gives a reply that holds Total and one field the schema lacks, for the unknown-field case.
  ASSERT_TRUE(unknown_field.ParseFromString(std::string("\x58\x05\x18\x07", 4)));
  vigil3::TransferRequest_MetricValue quoted;
  quoted.set_tags("a=\"b\"\n");
  vigil3::TransferResponse empty;

  const Case cases[] = {
      {"absent message", String(nullptr), "<nil>"},
      {"empty message", String(&empty), ""},
      {"enum by name", String(&hour), "Section: HOUR"},
      {"enum outside its values by number", String(&unknown_enum), "Section: 12"},
      {"unknown field by number", String(&unknown_field), "Total: 5 3: 7"},
      {"text escapes", String(&quoted), "Tags: \"a=\\\"b\\\"\\n\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TextForm, EnumString) {
  using message::textform::EnumString;
  // A number with no value prints as its decimal form, negatives included.
  EXPECT_EQ(EnumString(vigil3::SECTION_descriptor(), 7), "HOUR");
  EXPECT_EQ(EnumString(vigil3::SECTION_descriptor(), 12), "12");
  EXPECT_EQ(EnumString(vigil3::ReceivingMoudle_descriptor(), 3), "3");
  EXPECT_EQ(EnumString(vigil3::METHOD_descriptor(), 0), "MEAN");
  EXPECT_EQ(EnumString(vigil3::METHOD_descriptor(), -1), "-1");
}

}  // namespace
