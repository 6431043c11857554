// The generated descriptors against the schema's contract: what each file
// declares and in which order (the order fixes descriptor indexes), field
// and value numbering, JSON names, the oneofs and the one optional field,
// the procedure table, and the descriptor set written beside the code.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "proto/message_testing.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace pb = google::protobuf;
using orvel::proto::testing::SchemaFiles;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::UnorderedElementsAre;

// Empty pieces are skipped, so an empty table cell gives an empty list and not a list of one empty
// word. The tables rely on this for a file without imports or without enums.
std::vector<std::string> Words(std::string_view text) {
  return absl::StrSplit(std::string(text), ' ', absl::SkipEmpty());
}

// "executed_at" -> "executedAt".
std::string LowerCamel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    // The underscore itself is dropped and only marks the next character for upper case. For
    // "executed_at" the mark is set after "executed", turns "a" into "A" and is cleared again
    // before "t".
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char first.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// "ObjectKind" -> "OBJECT_KIND_".
std::string ValuePrefix(std::string_view enum_name) {
  std::string out;
  for (size_t i = 0; i < enum_name.size(); ++i) {
    const unsigned char c = enum_name[i];
    // A break goes only between a lower-case letter and a following capital. "AuditSource" gives
    // "AUDIT_SOURCE_", while a run of capitals stays together: "SLOInfo" would give "SLOINFO_".
    if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(enum_name[i - 1]))) {
      out += '_';
    }
    out += static_cast<char>(std::toupper(c));
  }
  // The closing underscore is part of the prefix, so for "Kind" a value has to start with "KIND_"
  // and one that merely starts with "KIND" does not pass.
  return out + "_";
}

// Every message of the schema with the messages nested in it.
std::vector<const pb::Descriptor*> AllMessages() {
  std::vector<const pb::Descriptor*> out;
  for (const pb::FileDescriptor* file : SchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* m = file->message_type(i);
      // A message comes before the messages nested in it, and files keep the order of SchemaFiles.
      // The tests that compare with ElementsAre depend on this order.
      out.push_back(m);
      // This goes one level deep. That is enough while the nested messages are map entries, which
      // hold nothing nested themselves; another test in this file insists on that.
      for (int j = 0; j < m->nested_type_count(); ++j) out.push_back(m->nested_type(j));
    }
  }
  return out;
}

// Gathers enums declared at file level only, so an enum declared inside a message takes no part in
// the tests that use this list.
std::vector<const pb::EnumDescriptor*> AllEnums() {
  std::vector<const pb::EnumDescriptor*> out;
  for (const pb::FileDescriptor* file : SchemaFiles()) {
    for (int i = 0; i < file->enum_type_count(); ++i) out.push_back(file->enum_type(i));
  }
  return out;
}

TEST(Schema, FilesDeclareTheirTypesInOrder) {
  // Each cell is one string of names separated by spaces, made of adjacent literals that the
  // compiler joins. Every piece but the last must end in a space, or the last name of one line
  // fuses with the first of the next.
  const struct {
    std::string_view file;
    std::string_view imports;
    std::string_view enums;
    std::string_view messages;
  } files[] = {
      {"orvel/v1/auth.proto", "", "Role",
       "LoginRequest LoginResponse LogoutRequest LogoutResponse WhoAmIRequest WhoAmIResponse"},
      {"orvel/v1/admin.proto", "google/protobuf/timestamp.proto orvel/v1/auth.proto",
       "AuditSource AuditOutcome",
       "ValidateConfigRequest ValidateConfigResponse ApplyConfigRequest ApplyConfigResponse "
       "GetConfigRequest GetConfigResponse ConfigDiagnostics ConfigDiagnostic "
       "ListAuditRecordsRequest ListAuditRecordsResponse AuditRecord AuditPrincipal"},
      {"orvel/v1/command.proto", "google/protobuf/duration.proto google/protobuf/timestamp.proto",
       "ObjectKind Kind Status ProgramToggle ObjectToggle",
       "HostRef ServiceRef ProcessRef ObjectTarget SelectorTarget Target "
       "ProcessCheckResultRequest ProcessCheckResultResponse "
       "ProcessCheckResultsRequest ProcessCheckResultsResponse "
       "AcknowledgeProblemRequest AcknowledgeProblemResponse "
       "RemoveAcknowledgementRequest RemoveAcknowledgementResponse "
       "ScheduleDowntimeRequest FlexibleDowntime TriggeredDowntime ScheduleDowntimeResponse "
       "DeleteDowntimeRequest DeleteDowntimeResponse "
       "SendCustomNotificationRequest SendCustomNotificationResponse "
       "SetProgramNotificationsRequest SetProgramNotificationsResponse "
       "SetObjectNotificationsRequest SetObjectNotificationsResponse "
       "SetContactNotificationsRequest SetContactNotificationsResponse "
       "SetProgramToggleRequest SetProgramToggleResponse "
       "SetObjectToggleRequest SetObjectToggleResponse "
       "ScheduleCheckRequest ScheduleCheckResponse AddCommentRequest AddCommentResponse "
       "DeleteCommentRequest DeleteCommentResponse"},
      {"orvel/v1/aggregator.proto", "orvel/v1/command.proto", "",
       "AggregatedProcessCheckResultRequest AggregatedProcessCheckResultsRequest "
       "AggregatedAcknowledgeProblemRequest AggregatedRemoveAcknowledgementRequest "
       "AggregatedScheduleDowntimeRequest AggregatedDeleteDowntimeRequest "
       "AggregatedSendCustomNotificationRequest AggregatedSetProgramNotificationsRequest "
       "AggregatedSetObjectNotificationsRequest AggregatedSetContactNotificationsRequest "
       "AggregatedSetProgramToggleRequest AggregatedSetObjectToggleRequest "
       "AggregatedScheduleCheckRequest AggregatedAddCommentRequest "
       "AggregatedDeleteCommentRequest"},
      {"orvel/v1/query.proto",
       "google/protobuf/duration.proto google/protobuf/timestamp.proto orvel/v1/command.proto",
       "StateType Handling StatusSort",
       "Downtime FixedDowntimeStatus FlexibleDowntimeStatus TriggeredDowntimeStatus "
       "RecurringDowntimeStatus Comment ObjectStatus ListStatusRequest RealmStatus "
       "ListStatusResponse HistoryEntry ListHistoryRequest ListHistoryResponse ObjectInfo "
       "ListObjectsRequest ListObjectsResponse ContactInfo ListContactsRequest "
       "ListContactsResponse ViewInfo ListViewsRequest ListViewsResponse Sink ListSinksRequest "
       "ListSinksResponse GetServerInfoRequest GetServerInfoResponse Panel ListPanelsRequest "
       "ListPanelsResponse QueryPanelRequest SeriesPoint Series QueryPanelResponse "
       "ListObjectMetricsRequest ListObjectMetricsResponse QueryObjectMetricRequest ProcessInfo "
       "ListProcessesRequest ListProcessesResponse GetProcessTraceRequest TraceNode "
       "GetProcessTraceResponse QueryAvailabilityRequest AvailabilityRow "
       "QueryAvailabilityResponse QueryObjectTimelineRequest StateInterval "
       "QueryObjectTimelineResponse SLOInfo ListSLOsRequest ListSLOsResponse "
       "QuerySLOReportRequest SLOObjectRow QuerySLOReportResponse StatusFilter "
       "QueryStatusRequest QueryStatusResponse StateCount StatusCounts Problem ProgramStatus "
       "GetProblemsRequest GetProblemsResponse PerfValue ObjectSwitch ObjectDetail "
       "GetObjectRequest GetObjectResponse DowntimeEntry ListDowntimesRequest "
       "ListDowntimesResponse CommentEntry ListCommentsRequest ListCommentsResponse "
       "GetProgramStatusRequest GetProgramStatusResponse"},
  };
  // One count per row of the table above, in the same order. They are kept apart from the name
  // lists, so adding a message means changing the list, its count here and the total at the end.
  const std::vector<size_t> message_counts = {6, 12, 38, 15, 77};
  int messages = 0, enums = 0;
  for (size_t i = 0; i < std::size(files); ++i) {
    // Row i is compared with the i-th schema file, so the table, the counts and SchemaFiles must
    // share one order. A file added in the middle shifts all the rows after it.
    const pb::FileDescriptor* file = SchemaFiles()[i];
    SCOPED_TRACE(files[i].file);
    EXPECT_EQ(file->name(), files[i].file);
    EXPECT_EQ(file->package(), "orvel.v1");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> got;
    // Imports are compared in the order in which the file lists them, so reordering import lines
    // fails the test just as adding one does.
    for (int j = 0; j < file->dependency_count(); ++j) got.push_back(file->dependency(j)->name());
    EXPECT_THAT(got, ElementsAreArray(Words(files[i].imports)));
    got.clear();
    for (int j = 0; j < file->enum_type_count(); ++j) got.push_back(file->enum_type(j)->name());
    EXPECT_THAT(got, ElementsAreArray(Words(files[i].enums)));
    got.clear();
    // Position matters here: the index of a message in its file is its place in this list. Moving
    // a message changes indexes even though its name and fields stay the same.
    for (int j = 0; j < file->message_type_count(); ++j) {
      got.push_back(file->message_type(j)->name());
    }
    EXPECT_THAT(got, ElementsAreArray(Words(files[i].messages)));
    EXPECT_EQ(got.size(), message_counts[i]);
    EXPECT_EQ(file->service_count(), 1);
    EXPECT_EQ(file->extension_count(), 0);
    // A size of zero means that the file sets no option at all; on failure the options found are
    // printed.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << file->options().ShortDebugString();
    messages += file->message_type_count();
    enums += file->enum_type_count();
  }
  // The total is the sum of the per-file counts: 6 + 12 + 38 + 15 + 77 = 148. The enums add up as
  // 1 + 2 + 5 + 0 + 3 = 11.
  EXPECT_EQ(messages, 148);
  EXPECT_EQ(enums, 11);
}

// Protobuf turns a map field into a repeated field of a nested entry message, named after the
// field: "labels" gives "LabelsEntry". A map field added to the schema therefore shows up here as
// a new nested message, and a nested message written by hand fails the map_entry check.
TEST(Schema, OnlyNestedMessagesAreTheFourMapEntries) {
  std::vector<std::string> nested;
  for (const pb::Descriptor* m : AllMessages()) {
    // Top-level messages have no containing type and are passed over.
    if (m->containing_type() == nullptr) continue;
    nested.push_back(m->full_name());
    SCOPED_TRACE(m->full_name());
    EXPECT_TRUE(m->options().map_entry());
    // An entry holds the key as its first field and the value as its second. The check is fatal
    // because the next line indexes the fields.
    ASSERT_EQ(m->field_count(), 2);
    EXPECT_EQ(m->field(0)->type(), pb::FieldDescriptor::TYPE_STRING);
  }
  // The order is that of AllMessages: by file, then by declaration. All four lie in query.proto,
  // where ObjectInfo is declared first and ObjectDetail last.
  EXPECT_THAT(nested,
              ElementsAre("orvel.v1.ObjectInfo.LabelsEntry", "orvel.v1.ContactInfo.LabelsEntry",
                          "orvel.v1.AvailabilityRow.StatusSecondsEntry",
                          "orvel.v1.ObjectDetail.LabelsEntry"));
  // The entry type is reached through the map field, whose message_type is the entry. Index 1 then
  // picks the value, since the key was checked in the loop above.
  const pb::Descriptor* status_seconds =
      orvel::v1::AvailabilityRow::descriptor()->FindFieldByName("status_seconds")->message_type();
  EXPECT_EQ(status_seconds->field(1)->type(), pb::FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(orvel::v1::ObjectInfo::descriptor()
                ->FindFieldByName("labels")
                ->message_type()
                ->field(1)
                ->type(),
            pb::FieldDescriptor::TYPE_STRING);
}

// With no gaps and no reserved numbers, a field's number follows from its position. A new field
// therefore goes at the end of its message: placed in the middle with the next free number it
// fails here, and so does a gap left by a removed field.
TEST(Schema, FieldsAndValuesAreNumberedInDeclarationOrder) {
  for (const pb::Descriptor* m : AllMessages()) {
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(m->reserved_range_count() + m->reserved_name_count(), 0);
    EXPECT_EQ(m->extension_range_count(), 0);
    // Map entries are exempt, because they carry the map_entry option that protobuf sets on them.
    if (m->containing_type() == nullptr) {
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->options().ShortDebugString();
    }
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      SCOPED_TRACE(f->name());
      // Indexes start at 0 and field numbers at 1, so the field at index 2 must have number 3.
      EXPECT_EQ(f->number(), i + 1);
      // The expected name is worked out from the field name, so a json_name option that gives a
      // different name fails here.
      EXPECT_EQ(f->json_name(), LowerCamel(f->name()));
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->options().ShortDebugString();
      EXPECT_FALSE(f->has_default_value());
      EXPECT_FALSE(f->is_required());
    }
  }
  for (const pb::EnumDescriptor* e : AllEnums()) {
    SCOPED_TRACE(e->full_name());
    EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->options().ShortDebugString();
    EXPECT_EQ(e->reserved_range_count() + e->reserved_name_count(), 0);
    for (int i = 0; i < e->value_count(); ++i) {
      SCOPED_TRACE(e->value(i)->name());
      // Enum values count from 0, unlike fields, so the index is the number itself. This also
      // rules out aliases, as two values with one number cannot both match their index.
      EXPECT_EQ(e->value(i)->number(), i);
      // Protobuf puts enum values in the scope that encloses the enum, here the package, so two
      // enums cannot both have a plain UNSPECIFIED. The prefix keeps the names apart.
      EXPECT_TRUE(e->value(i)->name().starts_with(ValuePrefix(e->name())));
    }
  }
  // In proto3 an enum field that was never set reads as value 0. These five enums keep that value
  // for "unspecified"; for the other six, such as Role and Status, an unset field looks the same
  // as the first value.
  const std::set<std::string> unspecified_at_zero = {"ObjectKind", "ProgramToggle", "ObjectToggle",
                                                     "AuditSource", "AuditOutcome"};
  for (const pb::EnumDescriptor* e : AllEnums()) {
    SCOPED_TRACE(e->full_name());
    // The comparison works both ways: a listed enum must have the suffix at zero, and an enum that
    // is not listed must not have it. A new enum with an unspecified value has to be added to the
    // set.
    EXPECT_EQ(e->value(0)->name().ends_with("_UNSPECIFIED"),
              unspecified_at_zero.contains(e->name()));
  }
  // Two names are pinned as literals, so that they do not depend on LowerCamel, which the loop
  // above trusts for the rest.
  EXPECT_EQ(orvel::v1::AuditRecord::descriptor()->FindFieldByName("command_json")->json_name(),
            "commandJson");
  EXPECT_EQ(orvel::v1::ProcessCheckResultRequest::descriptor()
                ->FindFieldByName("executed_at")
                ->json_name(),
            "executedAt");
}

TEST(Schema, FourOneofsAndOneOptionalField) {
  std::map<std::string, std::string> oneofs;  // full name -> its members
  std::vector<std::string> optionals;
  for (const pb::Descriptor* m : AllMessages()) {
    for (int i = 0; i < m->oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = m->oneof_decl(i);
      // For an optional field in proto3 the compiler makes a hidden oneof with that field as its
      // single member. Without this line the one of AuditRecord would be counted as a fifth oneof.
      if (o->is_synthetic()) continue;
      std::vector<std::string> members;
      for (int j = 0; j < o->field_count(); ++j) members.push_back(o->field(j)->name());
      // Members are joined in declaration order, so the test fixes that order too: "host service
      // process" does not match "service host process".
      oneofs[o->full_name()] = absl::StrJoin(members, " ");
    }
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      if (!f->has_optional_keyword()) continue;
      optionals.push_back(f->full_name());
      // The hidden oneof is named after its field with an underscore in front, so "principal"
      // gives "_principal". An optional field of another name fails here as well as in the list at
      // the end.
      EXPECT_EQ(f->containing_oneof()->name(), "_principal");
      EXPECT_TRUE(f->containing_oneof()->is_synthetic());
    }
  }
  // The map is sorted by full name and not by place in the schema, so the expected pairs may stand
  // in any order.
  EXPECT_THAT(oneofs,
              UnorderedElementsAre(
                  testing::Pair("orvel.v1.ObjectTarget.object", "host service process"),
                  testing::Pair("orvel.v1.Target.target", "object selector"),
                  testing::Pair("orvel.v1.ScheduleDowntimeRequest.kind", "flexible triggered"),
                  testing::Pair("orvel.v1.Downtime.kind", "fixed flexible triggered recurring")));
  // Presence can be told apart from an empty value only for fields like this one, for oneof
  // members and for message fields; other singular proto3 fields do not record whether they were
  // set.
  EXPECT_THAT(optionals, ElementsAre("orvel.v1.AuditRecord.principal"));
}

TEST(Schema, ServicesDeclareTheProcedureTable) {
  // Procedure, request and response of every method, in declaration order.
  const struct {
    // The full name with its package, as FindServiceByName takes it. The methods cell holds three
    // words per method. They cannot be derived from the method name: QueryObjectMetric returns
    // QueryPanelResponse, and the aggregator service has requests of its own but shares the
    // responses of CommandService.
    std::string_view service;
    std::string_view methods;
  } services[] = {
      {"orvel.v1.AuthService",
       "Login LoginRequest LoginResponse Logout LogoutRequest LogoutResponse "
       "WhoAmI WhoAmIRequest WhoAmIResponse"},
      {"orvel.v1.AdminService",
       "ValidateConfig ValidateConfigRequest ValidateConfigResponse "
       "ApplyConfig ApplyConfigRequest ApplyConfigResponse "
       "GetConfig GetConfigRequest GetConfigResponse "
       "ListAuditRecords ListAuditRecordsRequest ListAuditRecordsResponse"},
      {"orvel.v1.CommandService",
       "ProcessCheckResult ProcessCheckResultRequest ProcessCheckResultResponse "
       "ProcessCheckResults ProcessCheckResultsRequest ProcessCheckResultsResponse "
       "AcknowledgeProblem AcknowledgeProblemRequest AcknowledgeProblemResponse "
       "RemoveAcknowledgement RemoveAcknowledgementRequest RemoveAcknowledgementResponse "
       "ScheduleDowntime ScheduleDowntimeRequest ScheduleDowntimeResponse "
       "DeleteDowntime DeleteDowntimeRequest DeleteDowntimeResponse "
       "SendCustomNotification SendCustomNotificationRequest SendCustomNotificationResponse "
       "SetProgramNotifications SetProgramNotificationsRequest SetProgramNotificationsResponse "
       "SetObjectNotifications SetObjectNotificationsRequest SetObjectNotificationsResponse "
       "SetContactNotifications SetContactNotificationsRequest SetContactNotificationsResponse "
       "SetProgramToggle SetProgramToggleRequest SetProgramToggleResponse "
       "SetObjectToggle SetObjectToggleRequest SetObjectToggleResponse "
       "ScheduleCheck ScheduleCheckRequest ScheduleCheckResponse "
       "AddComment AddCommentRequest AddCommentResponse "
       "DeleteComment DeleteCommentRequest DeleteCommentResponse"},
      {"orvel.v1.AggregatorCommandService",
       "ProcessCheckResult AggregatedProcessCheckResultRequest ProcessCheckResultResponse "
       "ProcessCheckResults AggregatedProcessCheckResultsRequest ProcessCheckResultsResponse "
       "AcknowledgeProblem AggregatedAcknowledgeProblemRequest AcknowledgeProblemResponse "
       "RemoveAcknowledgement AggregatedRemoveAcknowledgementRequest "
       "RemoveAcknowledgementResponse "
       "ScheduleDowntime AggregatedScheduleDowntimeRequest ScheduleDowntimeResponse "
       "DeleteDowntime AggregatedDeleteDowntimeRequest DeleteDowntimeResponse "
       "SendCustomNotification AggregatedSendCustomNotificationRequest "
       "SendCustomNotificationResponse "
       "SetProgramNotifications AggregatedSetProgramNotificationsRequest "
       "SetProgramNotificationsResponse "
       "SetObjectNotifications AggregatedSetObjectNotificationsRequest "
       "SetObjectNotificationsResponse "
       "SetContactNotifications AggregatedSetContactNotificationsRequest "
       "SetContactNotificationsResponse "
       "SetProgramToggle AggregatedSetProgramToggleRequest SetProgramToggleResponse "
       "SetObjectToggle AggregatedSetObjectToggleRequest SetObjectToggleResponse "
       "ScheduleCheck AggregatedScheduleCheckRequest ScheduleCheckResponse "
       "AddComment AggregatedAddCommentRequest AddCommentResponse "
       "DeleteComment AggregatedDeleteCommentRequest DeleteCommentResponse"},
      {"orvel.v1.QueryService",
       "ListStatus ListStatusRequest ListStatusResponse "
       "ListHistory ListHistoryRequest ListHistoryResponse "
       "ListObjects ListObjectsRequest ListObjectsResponse "
       "ListContacts ListContactsRequest ListContactsResponse "
       "ListViews ListViewsRequest ListViewsResponse "
       "ListSinks ListSinksRequest ListSinksResponse "
       "GetServerInfo GetServerInfoRequest GetServerInfoResponse "
       "ListPanels ListPanelsRequest ListPanelsResponse "
       "QueryPanel QueryPanelRequest QueryPanelResponse "
       "ListObjectMetrics ListObjectMetricsRequest ListObjectMetricsResponse "
       "QueryObjectMetric QueryObjectMetricRequest QueryPanelResponse "
       "ListProcesses ListProcessesRequest ListProcessesResponse "
       "GetProcessTrace GetProcessTraceRequest GetProcessTraceResponse "
       "QueryAvailability QueryAvailabilityRequest QueryAvailabilityResponse "
       "QueryObjectTimeline QueryObjectTimelineRequest QueryObjectTimelineResponse "
       "ListSLOs ListSLOsRequest ListSLOsResponse "
       "QuerySLOReport QuerySLOReportRequest QuerySLOReportResponse "
       "QueryStatus QueryStatusRequest QueryStatusResponse "
       "GetProblems GetProblemsRequest GetProblemsResponse "
       "GetObject GetObjectRequest GetObjectResponse "
       "ListDowntimes ListDowntimesRequest ListDowntimesResponse "
       "ListComments ListCommentsRequest ListCommentsResponse "
       "GetProgramStatus GetProgramStatusRequest GetProgramStatusResponse"},
  };
  // Called for its effect alone, so that the schema files are in the pool before the search. The
  // look-up below goes by text and refers to no generated type itself.
  SchemaFiles();
  int methods = 0;
  for (const auto& s : services) {
    SCOPED_TRACE(s.service);
    const pb::ServiceDescriptor* service =
        pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(s.service));
    // Fatal, since each later line of the loop reads through the pointer.
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->options().ByteSizeLong(), 0u);
    std::vector<std::string> got;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      // The three names are pushed flat, in the layout of the table: "Login", "LoginRequest",
      // "LoginResponse", then the next method. One method too many or too few shifts everything
      // after it, so in a failure look at the first mismatch.
      got.push_back(m->name());
      got.push_back(m->input_type()->name());
      got.push_back(m->output_type()->name());
      // The binding generator writes unary handlers and unary clients for each method it meets
      // without looking at these flags, so the schema must stay free of streaming methods.
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
    }
    EXPECT_THAT(got, ElementsAreArray(Words(s.methods)));
    methods += service->method_count();
  }
  // The sum over the five services in table order: 3 + 4 + 15 + 15 + 23 = 60.
  EXPECT_EQ(methods, 60);
}

TEST(Schema, RegistryResolvesFullNames) {
  SchemaFiles();
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* diagnostics = pool->FindMessageTypeByName("orvel.v1.ConfigDiagnostics");
  ASSERT_NE(diagnostics, nullptr);
  // Comparing pointers is enough: a pool holds one descriptor per type, so the look-up by name
  // must return the very object that the generated class uses.
  EXPECT_EQ(diagnostics, orvel::v1::ConfigDiagnostics::descriptor());
  // A prototype exists only for a type whose generated class is linked in, which is more than the
  // pool knowing its name.
  EXPECT_NE(pb::MessageFactory::generated_factory()->GetPrototype(diagnostics), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("orvel.v1.StateType"), nullptr);
  const pb::ServiceDescriptor* query = pool->FindServiceByName("orvel.v1.QueryService");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->FindMethodByName("QueryObjectMetric")->output_type()->full_name(),
            "orvel.v1.QueryPanelResponse");
  // This type belongs to none of the five schema files, yet it must also be creatable by name.
  EXPECT_NE(orvel::proto::testing::NewMessage("google.rpc.Status"), nullptr);
}

// Clients that load the schema at run time must see what the code was built from.
TEST(Schema, DescriptorSetHoldsTheCompiledFilesAfterTheirImports) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      const std::string bytes,
      orvel::base::ReadFile(orvel::testutil::BinaryPath("gen/orvel_v1.binpb")));
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(bytes));
  // The pointers refer to messages inside the set, so the set must outlive this map and must not
  // be changed while the map is in use.
  std::map<std::string, const pb::FileDescriptorProto*> by_name;
  std::set<std::string> seen;
  for (const pb::FileDescriptorProto& file : set.file()) {
    SCOPED_TRACE(file.name());
    // The imports are checked before the file's own name is added, so each must stand earlier in
    // the set. A client can then build the files in one pass: admin.proto, for example, needs
    // timestamp.proto and auth.proto before it.
    for (const std::string& dep : file.dependency()) EXPECT_TRUE(seen.contains(dep)) << dep;
    seen.insert(file.name());
    by_name[file.name()] = &file;
  }
  // The match is exact, so a file too many fails as well. The two google files are there because
  // schema files import them.
  EXPECT_THAT(seen, testing::UnorderedElementsAre(
                        "google/protobuf/duration.proto", "google/protobuf/timestamp.proto",
                        "orvel/v1/auth.proto", "orvel/v1/admin.proto", "orvel/v1/command.proto",
                        "orvel/v1/aggregator.proto", "orvel/v1/query.proto"));
  for (const pb::FileDescriptor* file : SchemaFiles()) {
    SCOPED_TRACE(file->name());
    // Fatal, because indexing the map with a missing name would insert a null pointer that is then
    // dereferenced.
    ASSERT_TRUE(by_name.contains(file->name()));
    pb::FileDescriptorProto compiled;
    file->CopyTo(&compiled);
    // CopyTo leaves out the JSON names, while the compiler writes them into a descriptor set. This
    // second step fills them into the message that CopyTo has just built, so it has to come after
    // it.
    file->CopyJsonNameTo(&compiled);
    // The comparison is by field and not by bytes, so the way the set was serialised does not
    // matter. CopyTo writes no source positions either, so a set that carries source info would
    // not match.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(compiled, *by_name[file->name()]));
  }
}

}  // namespace
