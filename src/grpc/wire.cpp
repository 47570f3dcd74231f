#include "grpc/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace korvan::grpc {

size_t make_wire_text(google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  size_t changed = 0;
  std::string scratch;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          const std::string& value = reflection->GetRepeatedStringReference(message, field, j, &scratch);
          if (text::is_valid_utf8(value)) continue;
          reflection->SetRepeatedString(&message, field, j, wire_text(value));
          ++changed;
        }
      } else if (reflection->HasField(message, field)) {
        const std::string& value = reflection->GetStringReference(message, field, &scratch);
        if (text::is_valid_utf8(value)) continue;
        reflection->SetString(&message, field, wire_text(value));
        ++changed;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields are repeated entry messages to reflection; changing an entry's key through
      // them is allowed (the map is rebuilt from the entries).
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          changed += make_wire_text(*reflection->MutableRepeatedMessage(&message, field, j));
        }
      } else if (reflection->HasField(message, field)) {
        changed += make_wire_text(*reflection->MutableMessage(&message, field));
      }
    }
  }
  return changed;
}

Status check_known_fields(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (const auto* field = descriptor->FindFieldByNumber(unknown.field(i).number())) {
      return failf("malformed {}: field {} has the wrong wire type", descriptor->full_name(), field->name());
    }
  }
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) continue;  // map entries of strings only, checked by the parser
    if (field->is_repeated()) {
      for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
        KORVAN_TRY_STATUS(check_known_fields(reflection->GetRepeatedMessage(message, field, j)));
      }
    } else if (reflection->HasField(message, field)) {
      KORVAN_TRY_STATUS(check_known_fields(reflection->GetMessage(message, field)));
    }
  }
  return {};
}

}  // namespace korvan::grpc
