/*
 * Checks the JSON form of vigil3 protobuf messages in both directions: MessageToJson and
 * ListToJson write them, and JsonToMessage, JsonToList and JsonFirstToMessage read them back. In
 * every shown case the writer puts fields in declaration order under capitalized names and leaves
 * top-level zero fields out. It escapes HTML-sensitive characters, writes bytes as padded base64
 * and writes map keys sorted as text. A non-finite double fails the whole write and leaves the
 * output as it was. The reader matches keys without regard to case, lets later duplicates win and
 * treats null as zero. It reports the first type error through TypeError while still filling the
 * other fields, and it clears the target on a syntax error.
 */
#include "message/proto3/vigil3/json_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json/json.h"
#include "vigil3.pb.h"

namespace jf = message::jsonform;
using vigil3::TransferRequest;
using vigil3::TransferRequest_MetricValue;
using vigil3::TransferStringRequest_MetricValue;

namespace {

// Wraps MessageToJson for messages that are expected to write cleanly. A failed write is recorded
// as a test failure and returns whatever was appended, so the comparison that follows fails too.
std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  auto st = jf::MessageToJson(m, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Every field holds a nonzero value, so all seven appear in the JSON. This record is the baseline
// for the list and round-trip checks below.
TransferRequest_MetricValue Record() {
  TransferRequest_MetricValue mv;
  mv.set_metric("sys.host.memory.used.percent");
  mv.set_endpoint("127.0.0.1");
  mv.set_tags("device=sda,mount=/");
  mv.set_value(37.5);
  mv.set_timestamp(1700000000);
  mv.set_metrictype("gauge");
  mv.set_frequency(60);
  return mv;
}

TEST(JsonFormWrite, RecordFieldsInDeclarationOrderZerosLeftOut) {
  // The expected order is the proto declaration order, not alphabetical. Names appear in their
  // declared capitalization, such as "MetricType".
  EXPECT_EQ(ToJson(Record()),
            R"({"Metric":"sys.host.memory.used.percent","Endpoint":"127.0.0.1","Tags":"device=sda,mount=/",)"
            R"("Value":37.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})");
  // A default message writes as "{}" because every field is at zero and zero fields are left out.
  EXPECT_EQ(ToJson(TransferRequest_MetricValue()), "{}");

  TransferRequest_MetricValue load;
  load.set_metric("sys.host.loadavg1min");
  load.set_endpoint("10.0.0.1");
  // -0.0 compares equal to zero, so Value is left out like 0 and reads back as 0. Timestamp -5 is
  // nonzero, so it is kept with its sign.
  load.set_value(-0.0);
  load.set_timestamp(-5);
  EXPECT_EQ(ToJson(load), R"({"Metric":"sys.host.loadavg1min","Endpoint":"10.0.0.1","Timestamp":-5})");
  TransferRequest_MetricValue back;
  ASSERT_TRUE(jf::JsonToMessage(ToJson(load), &back).ok());
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.timestamp(), -5);

  TransferRequest req;
  req.set_sessionid("s");
  req.set_ip("1.2.3.4");
  req.set_token("t");
  // The empty repeated MetricValues is left out, and Token still follows it because of declaration
  // order.
  EXPECT_EQ(ToJson(req), R"({"SessionId":"s","Ip":"1.2.3.4","Token":"t"})");
  *req.add_metricvalues() = Record();
  // A record left at its defaults is still a list element and writes as {}, so the list length
  // survives the write.
  req.add_metricvalues();
  EXPECT_EQ(ToJson(req), std::string(R"({"SessionId":"s","Ip":"1.2.3.4","MetricValues":[)") +
                             ToJson(Record()) + R"(,{}],"Token":"t"})");
}

TEST(JsonFormWrite, ValuesAndTexts) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {1e21, R"({"Value":1e+21})"}, {0.000001, R"({"Value":0.000001})"},
      {1e-7, R"({"Value":1e-7})"},  {60, R"({"Value":60})"},
      {-2.5, R"({"Value":-2.5})"},  {0.1 + 0.2, R"({"Value":0.30000000000000004})"},
  };
  for (const auto& c : cases) {
    TransferRequest_MetricValue mv;
    mv.set_value(c.value);
    EXPECT_EQ(ToJson(mv), c.want);
  }
  TransferRequest_MetricValue mv;
  mv.set_metric(std::string("q\"b\\n\nr\rt\t<>&\x01\xE2\x80\xA8\xE2\x80\xA9\xff\xC3\xA9", 23));
  EXPECT_EQ(ToJson(mv), R"({"Metric":"q\"b\\n\nr\rt\t\u003c\u003e\u0026\u0001\u2028\u2029\ufffd)"
                        "\xC3\xA9\"}");
}

// A non-finite Value inside any nested record fails the whole write with kUnsupportedValue.
// MessageToJson appends to its output, and the untouched "prefix" shows that no partial text is
// left behind.
TEST(JsonFormWrite, NonFiniteFailsTheWholeWrite) {
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    TransferRequest req;
    req.set_sessionid("s");
    *req.add_metricvalues() = Record();
    req.add_metricvalues()->set_value(bad);
    std::string out = "prefix";
    auto st = jf::MessageToJson(req, &out);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(st.Is(common::json::kUnsupportedValue));
    EXPECT_NE(st.message().find("unsupported value"), std::string::npos);
    EXPECT_EQ(out, "prefix");  // nothing appended
    std::string list = "x";
    // ListToJson follows the same rule for a repeated field on its own.
    EXPECT_TRUE(jf::ListToJson(req.metricvalues(), &list).Is(common::json::kUnsupportedValue));
    EXPECT_EQ(list, "x");
    // the wire form carries it like any other double
    TransferRequest wire;
    // The binary wire form carries NaN and infinities without complaint, so the restriction
    // belongs to the JSON form only.
    ASSERT_TRUE(wire.ParseFromString(req.SerializeAsString()));
    EXPECT_EQ(std::isnan(wire.metricvalues(1).value()), std::isnan(bad));
  }
}

// Bytes are written as padded base64, the enum JUDGE is written as its number 2, and a negative
// int32 keeps its sign.
TEST(JsonFormWrite, BytesEnumsMapsAndLists) {
  vigil3::ResenderRequest rr;
  rr.set_metricvalue(
      std::string("\x00\xff"
                  "ab",
                  4));
  rr.set_module(vigil3::JUDGE);
  rr.set_size(-3);
  EXPECT_EQ(ToJson(rr), R"({"MetricValue":"AP9hYg==","Module":2,"Size":-3})");
  // Inputs of lengths 1, 2 and 3 produce two, one and no padding characters. Each must decode back
  // to the same bytes.
  for (auto [raw, b64] :
       {std::pair<const char*, const char*>{"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}}) {
    vigil3::ResenderRequest r;
    r.set_metricvalue(raw);
    EXPECT_EQ(ToJson(r), std::string(R"({"MetricValue":")") + b64 + "\"}");
    vigil3::ResenderRequest back;
    ASSERT_TRUE(jf::JsonToMessage(ToJson(r), &back).ok());
    EXPECT_EQ(back.metricvalue(), raw);
  }

  // Map keys are written sorted by their bytes, so "Zone" comes before "app" and "zone". Inside a
  // map an empty value is still written, unlike a zero top-level field. Values are escaped like
  // any other string.
  vigil3::DataStoreAccessResponse resp;
  (*resp.mutable_tags())["zone"] = "b";
  (*resp.mutable_tags())["Zone"] = "";
  (*resp.mutable_tags())["app"] = "x<y";
  // Integer map keys become JSON strings and are sorted as text, giving "-1", "10", "9". The entry
  // with value 0 is still written. "m0" holds a default sub-message and writes as {}.
  auto& v = (*resp.mutable_values())["m1"];
  (*v.mutable_value())[10] = 1.5;
  (*v.mutable_value())[9] = 0;
  (*v.mutable_value())[-1] = 2;
  (*resp.mutable_values())["m0"];
  EXPECT_EQ(ToJson(resp), R"({"Tags":{"Zone":"","app":"x\u003cy","zone":"b"},)"
                          R"("Values":{"m0":{},"m1":{"Value":{"-1":2,"10":1.5,"9":0}}}})");

  // List elements are never dropped: the empty process name and the ports 0 and 4294967295 all
  // appear in the output.
  vigil3::AgentPluginsResponse pr;
  pr.add_processes("nginx");
  pr.add_processes("");
  pr.add_ports(0);
  pr.add_ports(4294967295u);
  EXPECT_EQ(ToJson(pr), R"({"Processes":["nginx",""],"Ports":[0,4294967295]})");
}

// "metric" and "METRIC" both match Metric, and the later value "b" wins. The unknown key is
// stepped over whatever it nests. null leaves Tags empty, and a negative Frequency is kept.
TEST(JsonFormRead, KeysCaseUnknownDuplicatesNull) {
  TransferRequest_MetricValue mv;
  auto st = jf::JsonToMessage(
      R"({"metric":"a","METRIC":"b","ENDPOINT":"e","Unknown":{"x":[1,{"y":null}]},"tags":null,)"
      R"("Value":1,"value":2.5,"Timestamp":7,"MetricType":null,"frequency":-60})",
      &mv);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(mv.metric(), "b");  // later duplicates win
  EXPECT_EQ(mv.endpoint(), "e");
  EXPECT_EQ(mv.tags(), "");
  // "Value" and "value" are the same field, so the later 2.5 replaces 1.
  EXPECT_EQ(mv.value(), 2.5);
  EXPECT_EQ(mv.timestamp(), 7);
  EXPECT_EQ(mv.frequency(), -60);

  mv = Record();
  // A top-level null resets the whole message, even though mv held the full Record().
  ASSERT_TRUE(jf::JsonToMessage("null", &mv).ok());
  EXPECT_EQ(ToJson(mv), "{}");
  // A later null erases the value an earlier duplicate set.
  ASSERT_TRUE(jf::JsonToMessage(R"({"Metric":"a","Metric":null})", &mv).ok());
  EXPECT_EQ(mv.metric(), "");

  ASSERT_TRUE(jf::JsonToMessage("{\"Metric\":\"a\xff\\ud800b\"}", &mv).ok());
  EXPECT_EQ(mv.metric(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(JsonFormRead, TypeErrorsDoNotStopTheRead) {
  // Each case puts one field in the wrong JSON kind. A fraction, an exponent or a value beyond
  // int64 for Timestamp counts as kind "number", and 1e400 overflows a double. TypeError records
  // the full message type name, the declared field name and the JSON kind found. Metric, which
  // comes later in the text, must still be read.
  struct Case {
    const char* json;
    const char* field;
    const char* kind;
  } cases[] = {
      {R"({"Timestamp":1.5,"Metric":"m"})", "Timestamp", "number"},
      {R"({"Timestamp":"5","Metric":"m"})", "Timestamp", "string"},
      {R"({"Timestamp":1e3,"Metric":"m"})", "Timestamp", "number"},
      {R"({"Timestamp":9223372036854775808,"Metric":"m"})", "Timestamp", "number"},
      {R"({"Value":"1","Metric":"m"})", "Value", "string"},
      {R"({"Value":1e400,"Metric":"m"})", "Value", "number"},
      {R"({"Value":true,"Metric":"m"})", "Value", "bool"},
      {R"({"Tags":["a"],"Metric":"m"})", "Tags", "array"},
      {R"({"Endpoint":{},"Metric":"m"})", "Endpoint", "object"},
      {R"({"Frequency":1,"Frequency":"x","Metric":"m"})", "Frequency", "string"},
  };
  for (const auto& c : cases) {
    TransferRequest_MetricValue mv;
    jf::TypeError te;
    auto st = jf::JsonToMessage(c.json, &mv, &te);
    EXPECT_TRUE(st.Is(common::json::kTypeError)) << c.json;
    EXPECT_EQ(te.message_type, "vigil3.TransferRequest.MetricValue");
    EXPECT_EQ(te.field, c.field) << c.json;
    EXPECT_EQ(te.json_kind, c.kind) << c.json;
    EXPECT_NE(st.message().find(c.field), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("vigil3.TransferRequest.MetricValue"), std::string::npos) << st.message();
    EXPECT_EQ(mv.metric(), "m") << c.json;  // the rest is read
  }
  TransferRequest tokreq;
  // The status names the field but not the offending value, so the token text never reaches the
  // message.
  auto tst = jf::JsonToMessage(R"({"Token":987654321})", &tokreq);
  EXPECT_TRUE(tst.Is(common::json::kTypeError));
  EXPECT_EQ(tst.message().find("987654321"), std::string::npos) << tst.message();  // the token stays out
  TransferRequest_MetricValue mv;
  // -0 is accepted as integer zero, so the read succeeds.
  EXPECT_TRUE(jf::JsonToMessage(R"({"Timestamp":5,"Frequency":-0})", &mv).ok());
  EXPECT_EQ(mv.timestamp(), 5);
  // The first error is reported; a field whose later value is of the wrong
  // kind is left at zero, whatever an earlier duplicate held.
  jf::TypeError te;
  // Only the first error, on Timestamp, is reported. Timestamp ends at 0 rather than the earlier
  // 3, and the later error on Value is not reported.
  EXPECT_FALSE(jf::JsonToMessage(R"({"Timestamp":3,"Timestamp":"x","Value":"y"})", &mv, &te).ok());
  EXPECT_EQ(te.field, "Timestamp");
  EXPECT_EQ(mv.timestamp(), 0);
  TransferRequest req;
  // A wrong-kind duplicate clears a repeated field and a string field as well: the list set
  // earlier ends empty, and Ip loses "i".
  EXPECT_FALSE(jf::JsonToMessage(R"({"MetricValues":[{"Metric":"a"}],"metricvalues":{},"Ip":"i","ip":5})", &req).ok());
  EXPECT_EQ(req.metricvalues_size(), 0);
  EXPECT_EQ(req.ip(), "");
  vigil3::TransferResponse resp;
  // Message is cleared by its array duplicate, while Total, which comes after the error, is still
  // read as 2.
  EXPECT_FALSE(jf::JsonToMessage(R"({"Message":"m","Message":["x"],"Total":2})", &resp).ok());
  EXPECT_EQ(resp.message(), "");
  EXPECT_EQ(resp.total(), 2);
  // A top-level array where a message is expected is a type error of kind "array".
  EXPECT_FALSE(jf::JsonToMessage(R"([1])", &mv, &te).ok());
  EXPECT_EQ(te.json_kind, "array");
}

// The same body is read into one record type whose Value is a double and another whose Value is a
// string. IsStringIn is true only for the first case, where a string met a numeric Value. In both
// cases each record is kept, with the mismatched Value left at zero or empty.
TEST(JsonFormRead, StringAndNumberValuesBothWays) {
  const char* body = R"([{"Metric":"a","Value":"up","Timestamp":1},{"Metric":"b","Value":1,"Timestamp":2}])";
  google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> nums;
  jf::TypeError te;
  auto st = jf::JsonToList(body, &nums, &te);
  EXPECT_TRUE(st.Is(common::json::kTypeError));
  EXPECT_TRUE(te.IsStringIn("vigil3.TransferRequest.MetricValue", "Value"));
  ASSERT_EQ(nums.size(), 2);
  EXPECT_EQ(nums[0].value(), 0);
  EXPECT_EQ(nums[0].metric(), "a");
  EXPECT_EQ(nums[1].value(), 1);
  EXPECT_EQ(nums[1].timestamp(), 2);

  google::protobuf::RepeatedPtrField<TransferStringRequest_MetricValue> texts;
  jf::TypeError te2;
  st = jf::JsonToList(body, &texts, &te2);
  EXPECT_TRUE(st.Is(common::json::kTypeError));
  EXPECT_FALSE(te2.IsStringIn("vigil3.TransferRequest.MetricValue", "Value"));
  EXPECT_EQ(te2.message_type, "vigil3.TransferStringRequest.MetricValue");
  EXPECT_EQ(te2.field, "Value");
  EXPECT_EQ(te2.json_kind, "number");
  ASSERT_EQ(texts.size(), 2);
  EXPECT_EQ(texts[0].value(), "up");
  EXPECT_EQ(texts[1].value(), "");
  EXPECT_EQ(texts[1].metric(), "b");
}

// Null records in a top-level list are dropped, and a whole-input null leaves the list empty. An
// object where a list is expected is a type error that leaves the list empty. A number element is
// a type error, and the list ends with a single record.
TEST(JsonFormRead, ListsNullsAndWholeInputs) {
  google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> list;
  EXPECT_TRUE(jf::JsonToList(R"([null,{"Metric":"a"},null])", &list).ok());
  ASSERT_EQ(list.size(), 1);  // absent records are dropped
  EXPECT_EQ(list[0].metric(), "a");
  EXPECT_TRUE(jf::JsonToList("null", &list).ok());
  EXPECT_EQ(list.size(), 0);
  EXPECT_TRUE(jf::JsonToList("[]", &list).ok());
  EXPECT_TRUE(jf::JsonToList(R"({"Metric":"a"})", &list).Is(common::json::kTypeError));
  EXPECT_EQ(list.size(), 0);
  EXPECT_TRUE(jf::JsonToList(R"([1,{"Metric":"b"}])", &list).Is(common::json::kTypeError));
  ASSERT_EQ(list.size(), 1);

  TransferRequest req;
  // Inside a message, null elements of MetricValues are dropped as well: three elements give two
  // (see below). Here the later null for the same key clears the list completely.
  EXPECT_TRUE(jf::JsonToMessage(R"({"MetricValues":[{"Metric":"a"},null,{"Metric":"b"}],"metricvalues":null,
                                  "SessionId":"s"})",
                                &req)
                  .ok());
  EXPECT_EQ(req.metricvalues_size(), 0);  // the later null clears the list
  EXPECT_EQ(req.sessionid(), "s");
  EXPECT_TRUE(jf::JsonToMessage(R"({"MetricValues":[{"Metric":"a"},null,{"Metric":"b"}]})", &req).ok());
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(1).metric(), "b");
  // An object where a repeated field is expected is a type error.
  EXPECT_TRUE(jf::JsonToMessage(R"({"MetricValues":{"Metric":"a"}})", &req).Is(common::json::kTypeError));

  std::string empty;
  // An empty list writes "[]" rather than nothing.
  ASSERT_TRUE(jf::ListToJson(google::protobuf::RepeatedPtrField<TransferRequest_MetricValue>(), &empty).ok());
  EXPECT_EQ(empty, "[]");
}

TEST(JsonFormRead, SyntaxErrorsFillNothing) {
  std::string deep;
  // Each pass opens both an object and an array, so this nests well past kMaxDepth.
  for (int i = 0; i < common::json::kMaxDepth + 1; ++i) deep += "{\"MetricValues\":[";
  for (const std::string& bad : {std::string(""), std::string("  "), std::string(R"({"Metric":"a")"),
                                 std::string(R"({"Metric":"a"} x)"), std::string(R"({"Metric":"a"}{})"),
                                 std::string(R"({"Metric":'a'})"), deep}) {
    TransferRequest req;
    req.set_ip("old");
    // Each bad text is a syntax error and leaves the target cleared: the old Ip is gone and the
    // pre-added list element is removed.
    auto st = jf::JsonToMessage(bad, &req);
    EXPECT_TRUE(st.Is(common::json::kSyntaxError)) << bad.substr(0, 40);
    EXPECT_EQ(req.ip(), "");
    google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> list;
    list.Add();
    EXPECT_TRUE(jf::JsonToList(bad, &list).Is(common::json::kSyntaxError));
    EXPECT_EQ(list.size(), 0);
  }
  TransferRequest_MetricValue mv;
  // Whitespace before commas and after the value is accepted.
  EXPECT_TRUE(jf::JsonToMessage("{\"Metric\":\"a\" ,\"Value\":1}\n\t ", &mv).ok());
}

TEST(JsonFormRead, FirstValue) {
  TransferRequest_MetricValue mv;
  size_t used = 0;
  // JsonFirstToMessage reads only the first value and reports the bytes used: 1 leading space plus
  // 14 for {"Metric":"a"} gives 15, and the second object is ignored.
  ASSERT_TRUE(jf::JsonFirstToMessage(R"( {"Metric":"a"}{"Metric":"b"})", &mv, &used).ok());
  EXPECT_EQ(mv.metric(), "a");
  EXPECT_EQ(used, 15u);
  google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> list;
  // With the fourth argument true, JsonToList reads only the first value: "[{"Metric":"a"}]" is 16
  // bytes, and the trailing word is left unread.
  ASSERT_TRUE(jf::JsonToList(R"([{"Metric":"a"}] trailing)", &list, nullptr, true, &used).ok());
  EXPECT_EQ(used, 16u);
  EXPECT_EQ(list.size(), 1);
  // Even in first-value mode, empty input is a syntax error.
  EXPECT_TRUE(jf::JsonFirstToMessage("", &mv, &used).Is(common::json::kSyntaxError));
}

TEST(JsonFormRead, OtherFieldKinds) {
  vigil3::ResenderRequest rr;
  // The lower-case key "module" matches Module. The enum accepts 7, which has no name, and int32's
  // maximum fits Size.
  EXPECT_TRUE(jf::JsonToMessage(R"({"MetricValue":"AP9hYg==","module":7,"Size":2147483647})", &rr).ok());
  EXPECT_EQ(rr.metricvalue(), std::string("\x00\xff"
                                          "ab",
                                          4));
  EXPECT_EQ(rr.module(), 7);  // open enumeration: any number is kept
  EXPECT_EQ(rr.size(), 2147483647);
  // These fail as type errors: missing base64 padding, a character outside base64, a value one
  // past int32's maximum, an enum given by name, and a fraction for an enum.
  for (const char* bad : {R"({"MetricValue":"AP9hYg="})", R"({"MetricValue":"A*=="})",
                          R"({"Size":2147483648})", R"({"Module":"JUDGE"})", R"({"Module":1.5})"}) {
    EXPECT_TRUE(jf::JsonToMessage(bad, &rr).Is(common::json::kTypeError)) << bad;
  }

  vigil3::AgentPluginsResponse pr;
  jf::TypeError te;
  // Repeated scalars keep every position, and elements of the wrong kind or out of range are left
  // at zero. The first reported error is on Ports, and Processes still ends with three elements.
  EXPECT_TRUE(
      jf::JsonToMessage(R"({"Ports":[1,-1,null,70000,4294967295],"Processes":["a",null,3]})", &pr, &te)
          .Is(common::json::kTypeError));
  EXPECT_EQ(te.field, "Ports");
  ASSERT_EQ(pr.ports_size(), 5);  // positions kept, bad elements zero
  EXPECT_EQ(pr.ports(1), 0u);
  EXPECT_EQ(pr.ports(4), 4294967295u);
  EXPECT_EQ(pr.processes_size(), 3);

  vigil3::DataStoreAccessResponse resp;
  // The later duplicate map key wins ("b" is "3"), and the lower-case key "tags" matches. Integer
  // map keys are read from their string form, including "-2". "n":null keeps the entry with a
  // default sub-message, which then writes as {}.
  ASSERT_TRUE(
      jf::JsonToMessage(
          R"({"tags":{"b":"2","a":"1","b":"3"},"Values":{"m":{"Value":{"10":1.5,"-2":3}},"n":null}})", &resp)
          .ok());
  EXPECT_EQ(resp.tags().size(), 2u);
  EXPECT_EQ(resp.tags().at("b"), "3");
  EXPECT_EQ(resp.values().at("m").value().at(10), 1.5);
  EXPECT_EQ(resp.values().at("m").value().at(-2), 3);
  EXPECT_TRUE(resp.values().contains("n"));
  EXPECT_EQ(ToJson(resp), R"({"Tags":{"a":"1","b":"3"},"Values":{"m":{"Value":{"-2":3,"10":1.5}},"n":{}}})");
  // A map key that is not an integer, a non-string map value and an array in place of a map are
  // all type errors.
  EXPECT_TRUE(jf::JsonToMessage(R"({"Values":{"m":{"Value":{"x":1}}}})", &resp).Is(common::json::kTypeError));
  EXPECT_TRUE(jf::JsonToMessage(R"({"Tags":{"a":1}})", &resp).Is(common::json::kTypeError));
  EXPECT_TRUE(jf::JsonToMessage(R"({"Tags":[]})", &resp).Is(common::json::kTypeError));
}

// The round trip is compared on serialized bytes, so every field must survive: the UUID string,
// doubles such as 0.1 and 0.2, and negative timestamps. The first record's zero Value and
// Timestamp are left out of the JSON and read back as zero.
TEST(JsonFormRoundTrip, RequestThroughJsonAndWire) {
  TransferRequest req;
  req.set_sessionid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  req.set_ip("10.0.0.1");
  req.set_token("tok");
  for (int i = 0; i < 3; ++i) {
    auto* mv = req.add_metricvalues();
    *mv = Record();
    mv->set_value(i * 0.1);
    mv->set_timestamp(-i);
  }
  TransferRequest back;
  ASSERT_TRUE(jf::JsonToMessage(ToJson(req), &back).ok());
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
}

}  // namespace
