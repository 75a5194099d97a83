// The schema as registered: counts, names and the fields that break the
// usual patterns (numbering, letter case), read back from the descriptors.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "message/proto3/vigil3/enum_tables.h"
#include "vigil3.grpc.pb.h"
#include "vigil3.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Returns null when the pool holds no file of that name; every caller asserts on that before using
// the result.
const FileDescriptor* Schema() {
  // Touch a generated type so the file is surely registered.
  (void)vigil3::TransferRequest::descriptor();
  return DescriptorPool::generated_pool()->FindFileByName("vigil3.proto");
}

// Counts the message itself and every type nested in it at any depth, map entry types included,
// because nested_type lists those too. For example, a message with one map field and one nested
// message that holds a further nested message gives 1 + 1 + (1 + 1) = 4.
int CountTypes(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountTypes(d->nested_type(i));
  return n;
}

// Pins the package, proto3 syntax, exactly one import and no file-level extensions, so adding an
// import or moving the file to another package fails here.
TEST(Schema, RegisteredUnderItsNameWithTheRemoteImport) {
  const FileDescriptor* f = Schema();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "vigil3");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "remote/remote.proto");
  EXPECT_EQ(f->dependency(0)->package(), "remote");
  EXPECT_EQ(f->extension_count(), 0);
}

TEST(Schema, CountGuard) {
  const FileDescriptor* f = Schema();
  ASSERT_NE(f, nullptr);
  // These are file-level counts only; nested types are counted by the walk below.
  EXPECT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->message_type_count(), 70);
  // types counts every message at any depth through CountTypes. The stack walk then splits the
  // nested ones into map entries and ordinary nested messages, so types should equal top-level
  // messages plus maps plus nested: 70 + 20 + 12 = 102.
  int types = 0, maps = 0, nested = 0;
  std::vector<const Descriptor*> stack;
  for (int i = 0; i < f->message_type_count(); ++i) {
    types += CountTypes(f->message_type(i));
    stack.push_back(f->message_type(i));
  }
  // A depth-first walk with an explicit stack that visits each nested descriptor exactly once,
  // including types nested inside nested types.
  while (!stack.empty()) {
    const Descriptor* d = stack.back();
    stack.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) {
      const Descriptor* n = d->nested_type(i);
      (n->options().map_entry() ? maps : nested)++;
      stack.push_back(n);
    }
  }
  EXPECT_EQ(types, 102);
  EXPECT_EQ(maps, 20);
  EXPECT_EQ(nested, 12);

  // Expected services in declaration order. The loop compares by index, so reordering the services
  // fails even when names and counts match. The method counts add up to 2+1+2+3+6+9+1+20 = 44, the
  // total checked below.
  const std::vector<std::pair<std::string, int>> services = {
      {"Transfer", 2}, {"Resender", 1}, {"Judge", 2},         {"Alarm", 3},
      {"HeartBeater", 6}, {"DataStore", 9}, {"InfluxdbProxy", 1}, {"Fetcher", 20},
  };
  // Asserted first so that services[i] is never read past its end.
  ASSERT_EQ(f->service_count(), 8);
  int methods = 0, server_streaming = 0;
  for (int i = 0; i < f->service_count(); ++i) {
    const auto* s = f->service(i);
    EXPECT_EQ(s->name(), services[i].first);
    EXPECT_EQ(s->method_count(), services[i].second) << s->name();
    for (int j = 0; j < s->method_count(); ++j) {
      ++methods;
      // No method in the file may take a client stream. Server streaming is allowed and only
      // counted, so exactly 5 of the 44 methods must stream their replies.
      EXPECT_FALSE(s->method(j)->client_streaming()) << s->method(j)->full_name();
      if (s->method(j)->server_streaming()) ++server_streaming;
    }
  }
  EXPECT_EQ(methods, 44);
  EXPECT_EQ(server_streaming, 5);
}

// Each case pins the number and wire type of a field whose casing or number does not follow the
// usual pattern. A renamed field fails at FindFieldByName, a renumbered one at number(), and a
// retyped one at type().
TEST(Schema, IrregularFields) {
  struct Case {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
  };
  const Case cases[] = {
      {"vigil3.TransferRequest.MetricValue", "Metric", 4, FieldDescriptor::TYPE_STRING},
      {"vigil3.TransferResponse", "Total", 11, FieldDescriptor::TYPE_INT64},
      {"vigil3.TransferStringResponse", "SessionId", 15, FieldDescriptor::TYPE_STRING},
      {"vigil3.KernelLogConfResponse", "KlogConfs", 6, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.AgentPluginsResponse", "Ports", 11, FieldDescriptor::TYPE_UINT32},
      {"vigil3.AgentPluginsResponse.Item", "MetricName", 6, FieldDescriptor::TYPE_STRING},
      {"vigil3.IPMITargetsResponse", "Items", 16, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.FlinkResponse", "Total", 13, FieldDescriptor::TYPE_INT64},
      {"vigil3.FlinkResponse", "SessionId", 17, FieldDescriptor::TYPE_STRING},
      {"vigil3.JudgeResponse", "Total", 11, FieldDescriptor::TYPE_INT64},
      {"vigil3.AlarmPushWarnResponse", "RetCode", 3, FieldDescriptor::TYPE_INT32},
      {"vigil3.AlarmPushWarnRequest", "pushinfo", 3, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.AlarmRequest.AlarmInfo", "express", 14, FieldDescriptor::TYPE_STRING},
      {"vigil3.AlarmRequest.AlarmInfo", "RuleId", 9, FieldDescriptor::TYPE_INT64},
      {"vigil3.FlinkData", "RuleId", 10, FieldDescriptor::TYPE_STRING},
      {"vigil3.AlarmPromeRequest", "IP", 2, FieldDescriptor::TYPE_STRING},
      {"vigil3.AlarmPromeInfo", "RuleID", 7, FieldDescriptor::TYPE_STRING},
      {"vigil3.DataStoreReadRequest", "matchers", 4, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.DataStoreAccessResponse", "Values", 9, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.DataStoreAccessResponse.Value", "Value", 8, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.ResenderRequest", "Module", 4, FieldDescriptor::TYPE_ENUM},
      {"vigil3.ResenderRequest", "MetricValue", 3, FieldDescriptor::TYPE_BYTES},
      {"vigil3.SingleRequest", "SessionId", 9, FieldDescriptor::TYPE_STRING},
      {"vigil3.FetcherTopNRequest", "entities", 11, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.FetcherTopNRequest", "IsAscend", 10, FieldDescriptor::TYPE_BOOL},
      {"vigil3.FetcherGetItemTagsRequest", "SessionId", 3, FieldDescriptor::TYPE_STRING},
      {"vigil3.FetcherGetItemTagsValueRequest", "Ip", 3, FieldDescriptor::TYPE_STRING},
      {"vigil3.MetricTag", "uuid", 3, FieldDescriptor::TYPE_STRING},
      {"vigil3.MetricTagValue", "values", 4, FieldDescriptor::TYPE_STRING},
      {"vigil3.TopInfo", "TopInfo", 1, FieldDescriptor::TYPE_MESSAGE},
      {"vigil3.Metric", "Metric", 2, FieldDescriptor::TYPE_STRING},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    // Labels any failure with message.field. The ASSERTs inside the loop end the test at the first
    // missing type or field.
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* d = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
  }
  // Map entries are named after their field; the remote matcher keeps its
  // public numbering.
  EXPECT_NE(pool->FindMessageTypeByName("vigil3.TopInfo.TopInfoEntry"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("vigil3.Point.TagsEntry"), nullptr);
  // LabelMatcher comes from the imported remote file and is found through the same generated pool,
  // so the import must be linked in for this lookup to succeed.
  const Descriptor* lm = pool->FindMessageTypeByName("remote.LabelMatcher");
  ASSERT_NE(lm, nullptr);
  EXPECT_EQ(lm->FindFieldByName("type")->number(), 1);
  EXPECT_EQ(lm->FindFieldByName("type")->enum_type()->full_name(), "remote.MatchType");
  EXPECT_EQ(lm->FindFieldByName("name")->number(), 2);
  EXPECT_EQ(lm->FindFieldByName("value")->number(), 3);
}

// The names baked into the generated gRPC service classes must match the package-qualified
// descriptor names, and MinePlugins must keep its request and reply types.
TEST(Schema, MethodPaths) {
  EXPECT_EQ(std::string(vigil3::Transfer::service_full_name()), "vigil3.Transfer");
  EXPECT_EQ(std::string(vigil3::HeartBeater::service_full_name()), "vigil3.HeartBeater");
  const auto* s = Schema()->FindServiceByName("HeartBeater");
  ASSERT_NE(s, nullptr);
  const auto* m = s->FindMethodByName("MinePlugins");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->input_type()->full_name(), "vigil3.AgentHeartbeatRequest");
  EXPECT_EQ(m->output_type()->full_name(), "vigil3.AgentPluginsResponse");
}

// Checks the hand-kept enum tables against the schema. The name tables are keyed by number and the
// value tables by name. count() is used for absent keys because at() would throw.
TEST(EnumTables, MatchTheSchema) {
  EXPECT_EQ(vigil3::ReceivingMoudle_name().size(), 3u);
  EXPECT_EQ(vigil3::SECTION_name().size(), 10u);
  EXPECT_EQ(vigil3::METHOD_name().size(), 5u);
  EXPECT_EQ(vigil3::SECTION_name().at(7), "HOUR");
  EXPECT_EQ(vigil3::SECTION_value().at("HALF_DAY"), 8);
  EXPECT_EQ(vigil3::ReceivingMoudle_name().at(1), "INFLUXPROXY");
  EXPECT_EQ(vigil3::ReceivingMoudle_value().at("DS"), 0);
  EXPECT_EQ(vigil3::METHOD_value().at("RAW"), 4);
  // 12 is not a SECTION number, which is the same value the text-form tests use for an enum
  // outside its values.
  EXPECT_EQ(vigil3::SECTION_name().count(12), 0u);
  EXPECT_EQ(vigil3::METHOD_value().count("mean"), 0u);  // names are exact
  // The two directions of a table must hold the same number of entries.
  EXPECT_EQ(vigil3::SECTION_value().size(), vigil3::SECTION_name().size());
}

}  // namespace
