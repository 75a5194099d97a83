// The envelope and name-service schemas: required fields, defaults,
// extensions and the ZEVENT forms.
#include <gtest/gtest.h>

#include "basekit/message/proto/qns_enum.h"
#include "qns.55000.56000.pb.h"
#include "zephra.pb.h"

namespace {

// Builds a Head that parses back whole, so a test can clear one field and watch the parse fail;
// magic_flag gets the value the schema also gives as its default.
zephra::Head FullHead() {
  zephra::Head h;
  h.set_version(1);
  h.set_magic_flag(305400199);
  h.set_random_num(2);
  h.set_flow_no(3);
  h.set_session_no("s");
  h.set_message_type(zephra::qns::LIST_REQUEST);
  h.set_worker_index(0);
  h.set_source_entity(7);
  return h;
}

TEST(EnvelopeSchema, DefaultsAndRequiredFields) {
  zephra::Head h;
  // An unset field reads as its schema default while has_magic_flag stays false, so presence and
  // value must be checked apart.
  EXPECT_EQ(h.magic_flag(), 305400199u);
  EXPECT_FALSE(h.has_magic_flag());

  zephra::Head full = FullHead();
  std::string bytes = full.SerializeAsString();
  zephra::Head back;
  EXPECT_TRUE(back.ParseFromString(bytes));

  zephra::Head no_magic = FullHead();
  // SerializePartialAsString still writes bytes without the required magic_flag; the full parse
  // then rejects them.
  no_magic.clear_magic_flag();
  zephra::Head parsed;
  EXPECT_FALSE(parsed.ParseFromString(no_magic.SerializePartialAsString()));

  zephra::HeartBeatResponse no_rc;
  // Only payload is set, so a required field is left out and the parse fails.
  no_rc.add_payload("x");
  zephra::HeartBeatResponse r;
  EXPECT_FALSE(r.ParseFromString(no_rc.SerializePartialAsString()));
}

TEST(EnvelopeSchema, BodyCarriesNameServiceExtensions) {
  zephra::ZMessage m;
  *m.mutable_head() = FullHead();
  m.mutable_body()->MutableExtension(zephra::qns::list_request)->set_path("/services/transfer");
  std::string bytes = m.SerializeAsString();

  zephra::ZMessage back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_TRUE(back.body().HasExtension(zephra::qns::list_request));
  EXPECT_EQ(back.body().GetExtension(zephra::qns::list_request).path(), "/services/transfer");
  // The extension's field number and the LIST_REQUEST message type share one value, 55902.
  EXPECT_EQ(zephra::qns::list_request.number(), 55902);
  EXPECT_EQ(static_cast<int>(zephra::qns::LIST_REQUEST), 55902);

  const auto* body = zephra::Body::descriptor();
  // Body has a single extension range, from 100 up to one past the largest protobuf field number
  // (2^29 - 1).
  ASSERT_EQ(body->extension_range_count(), 1);
  EXPECT_EQ(body->extension_range(0)->start, 100);
  EXPECT_EQ(body->extension_range(0)->end, 536870912);  // exclusive
}

TEST(NameServiceSchema, EveryExtensionMatchesItsMessageType) {
  const auto* file = zephra::qns::NameNodeContent::descriptor()->file();
  EXPECT_EQ(file->name(), "qns.55000.56000.proto");
  EXPECT_EQ(file->package(), "zephra.qns");
  ASSERT_EQ(file->extension_count(), 27);
  const auto* mt = zephra::qns::MessageType_descriptor();
  for (int i = 0; i < file->extension_count(); ++i) {
    const auto* ext = file->extension(i);
    // Each extension name, upper-cased, must name a MessageType value with the same number, as
    // list_request does LIST_REQUEST at 55902.
    std::string upper = ext->name();
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto* v = mt->FindValueByName(upper);
    ASSERT_NE(v, nullptr) << upper;
    EXPECT_EQ(v->number(), ext->number()) << upper;
    EXPECT_EQ(ext->full_name(), "zephra.qns." + ext->name());
  }
  // Indices follow declaration order: the first message, the thirtieth message and the fourth
  // enum.
  EXPECT_EQ(file->message_type(0)->name(), "NameNodeContent");
  EXPECT_EQ(file->message_type(29)->name(), "WatchCallback");
  EXPECT_EQ(file->enum_type(3)->name(), "ZEVENT");
}

TEST(NameServiceSchema, WatchCallbackAndZEVENTForms) {
  zephra::qns::WatchCallback cb;
  EXPECT_EQ(cb.event(), zephra::qns::Z_SESSION_EVENT);
  // An unset event reads as Z_SESSION_EVENT, whose value is -1.
  EXPECT_EQ(static_cast<int>(cb.event()), -1);
  EXPECT_EQ(zephra::qns::ZEVENTString(-2), "Z_NOTWATCHING_EVENT");
  // Known values give their name; any other value gives its decimal digits.
  EXPECT_EQ(zephra::qns::ZEVENTString(42), "42");
  EXPECT_EQ(*zephra::qns::ZEVENTFromJson("\"Z_CHILD_EVENT\""), 4);
  // The JSON form takes a quoted name or a bare number.
  EXPECT_EQ(*zephra::qns::ZEVENTFromJson("-2"), -2);
  auto bad = zephra::qns::ZEVENTFromJson("\"Z_NOPE\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unrecognized enum ZEVENT value \"Z_NOPE\"");
  EXPECT_EQ(static_cast<int>(zephra::qns::EC_NS_ZSESSIONEXPIRED), 55112);
  EXPECT_EQ(static_cast<int>(zephra::qns::EC_NS_ZCONNECTIONLOSS), 55040);
}

}  // namespace
