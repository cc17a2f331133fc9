// The evaluation artifact classes: JobArtifact (what a job notifier registers),
// EvaluationArtifactBase (an evaluation artifact and the JSON of its samples), EvalSample,
// EvalSampleInteraction and Grade.
#include "orvel/artifacts.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nanobind/stl/string.h>

#include "orvel/arguments.hpp"
#include "orvel/bindings.hpp"
#include "orvel/gc_slots.hpp"
#include "orvel/py_json.hpp"
#include "orvel/thread.hpp"
#include "quillet/debug.hpp"

namespace nb = nanobind;

namespace orvel {

// Matching on `kind` is exact and case-sensitive, so "eval" converts while "Eval" takes the last
// branch and comes back as error text.
quillet::Result<fenmoor::JobArtifact, std::string> to_wire(const JobArtifact& artifact) {
  // The kind given here only fills the slot: every branch below that goes on to return the record
  // sets it again.
  fenmoor::JobArtifact wire{artifact.id, artifact.name, fenmoor::JobArtifactKind::Evaluation, artifact.uri, {}};
  if (artifact.kind == "eval")
    wire.kind = fenmoor::JobArtifactKind::Evaluation;
  else if (artifact.kind == "custom")
    wire.kind = fenmoor::JobArtifactKind::Custom;
  else if (artifact.kind == "dataset")
    wire.kind = fenmoor::JobArtifactKind::Dataset;
  else
    return "Invalid job artifact kind: " + artifact.kind;
  // The whole map travels as one JSON text. With no metadata the wire field keeps its initial
  // value, so the text "{}" is not sent.
  if (!artifact.metadata.empty()) wire.metadata = quillet::json::to_string(artifact.metadata);
  return wire;
}

namespace {

using Grade = fenmoor::artifacts::Grade;  // the Python class Grade is the wire record itself

// Construction fixes the kind to "eval", but the `artifact` property can later replace the whole
// record with one of another kind.
struct EvaluationArtifactBase {
  JobArtifact artifact;
};

// The thread carries a Python object as its metadata, which is why this class and EvalSample,
// which embeds it, are bound with garbage collection slots.
struct EvalSampleInteraction {
  StringThreadWithMetadata thread;
  std::optional<std::string> source;
};

// Owns copies of what the constructor was given. `id` is not a constructor argument: it is
// generated there and can be reassigned through its property.
struct EvalSample {
  EvalSampleInteraction interaction;
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;
};

// ---- construction -------------------------------------------------------------------------------

// The keyword arguments through json.dumps, read back as a JSON object.
std::map<std::string, quillet::json::Value> metadata_from(const nb::kwargs& py_kwargs) {
  std::map<std::string, quillet::json::Value> metadata;
  if (py_kwargs.size() == 0) return metadata;
  // This stands outside the try block, so a value that json.dumps refuses raises Python's own
  // error. The ValueError below covers text that dumps produced but the parser rejects.
  nb::object text = nb::module_::import_("json").attr("dumps")(py_kwargs);
  quillet::json::Value parsed;
  try {
    parsed = quillet::json::parse(text_argument(text, "py_kwargs"));
  } catch (const quillet::JsonFailure& e) {
    throw nb::value_error(
        (std::string("Invalid metadata values, expected json serializable values. Err: ") + e.what()).c_str());
  }
  // dumps turns the keyword dict into one JSON object, so each keyword becomes one entry:
  // score=0.5, tags=("a",) gives "score" with 0.5 and "tags" with the array ["a"].
  for (auto& [key, value] : parsed.items()) metadata.emplace(key, value);
  return metadata;
}

// Shared by both artifact constructors. `kind` arrives already converted, because one caller reads
// it from Python and the other fixes it.
JobArtifact job_artifact(nb::handle id, nb::handle name, std::string kind, nb::handle uri,
                         const nb::kwargs& py_kwargs) {
  // A braced list is evaluated left to right, so with several bad arguments the error names the
  // first of id, name and uri, and metadata is converted last.
  return {text_argument(id, "id"), text_argument(name, "name"), std::move(kind),
          optional_argument(uri, "uri", text_argument), metadata_from(py_kwargs)};
}

// `self` is raw storage supplied by nanobind, so the record must be built with placement new, not
// assigned. `kind` is converted first, and its refusal therefore comes before one for `id`.
void init_job_artifact(JobArtifact* self, nb::handle id, nb::handle name, nb::handle kind, nb::handle uri,
                       nb::kwargs py_kwargs) {
  std::string kind_text = text_argument(kind, "kind");
  new (self) JobArtifact(job_artifact(id, name, std::move(kind_text), uri, py_kwargs));
}

// The Python order is name, uri, id, while job_artifact takes id first; swapping the two texts
// here would compile without complaint.
void init_evaluation_artifact(EvaluationArtifactBase* self, nb::handle name, nb::handle uri, nb::handle id,
                              nb::kwargs py_kwargs) {
  new (self) EvaluationArtifactBase{job_artifact(id, name, "eval", uri, py_kwargs)};
}

// The refusal says "StringThread", not the C++ type name. The caller gets the result of
// copy_thread, not a reference into the Python object.
StringThreadWithMetadata thread_argument(nb::handle value, const char* argument) {
  return copy_thread(instance_argument<StringThreadWithMetadata>(value, argument, "StringThread"));
}

// The thread is converted before the source, so when both are wrong the error is about the thread.
void init_interaction(EvalSampleInteraction* self, nb::handle thread, nb::handle source) {
  StringThreadWithMetadata copy = thread_argument(thread, "thread");
  new (self) EvalSampleInteraction{std::move(copy), optional_argument(source, "source", text_argument)};
}

// Grades are copied out of their Python objects, so changing a Grade afterwards leaves the stored
// one as it was. An empty sequence gives an empty list, and one wrong item refuses the whole
// argument.
std::vector<Grade> grades_argument(nb::handle value, const char* argument) {
  std::vector<Grade> grades;
  for (const nb::object& item : sequence_argument(value, argument))
    grades.push_back(instance_argument<Grade>(item, argument, "Grade"));
  return grades;
}

std::string fresh_sample_id() {
  // A generator must not be used by two threads at once. One per thread needs no lock and is
  // reused from call to call.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Everything is converted into locals before the record is built, so a refusal leaves no half-made
// sample in `self`. Two samples made from the same arguments still get separate ids.
void init_sample(EvalSample* self, nb::handle interaction, nb::handle grades, nb::handle dataset_key) {
  const auto& held = instance_argument<EvalSampleInteraction>(interaction, "interaction", "EvalSampleInteraction");
  EvalSampleInteraction copy{copy_thread(held.thread), held.source};
  std::vector<Grade> grade_list = grades_argument(grades, "grades");
  std::string key = text_argument(dataset_key, "dataset_key");
  new (self) EvalSample{std::move(copy), std::move(grade_list), std::move(key), fresh_sample_id()};
}

void init_grade(Grade* self, nb::handle value, nb::handle grader_key, nb::handle reasoning) {
  float number = float_argument(value, "value");
  std::string key = text_argument(grader_key, "grader_key");
  new (self) Grade{number, std::move(key), optional_argument(reasoning, "reasoning", text_argument)};
}

// ---- samples as JSON ----------------------------------------------------------------------------

// The thread's metadata as JSON; null when it has none or it does not convert.
quillet::json::Value metadata_json(const StringThreadWithMetadata& thread) {
  if (!thread.metadata.is_valid()) return nullptr;
  // A failed conversion does not stop the export: its error is dropped, and the sample is written
  // with null metadata.
  auto converted = py_to_json(thread.metadata);
  return converted ? std::move(*converted) : quillet::json::Value(nullptr);
}

// Flattens the interaction into role and text turns. The grades need no conversion, since the
// Python class Grade already is the wire record.
fenmoor::artifacts::EvalSample to_wire(const EvalSample& sample) {
  const StringThreadWithMetadata& thread = sample.interaction.thread;
  fenmoor::artifacts::Interaction interaction;
  for (auto& [role, text] : rendered_turns(thread.inner))
    interaction.turns.push_back({std::move(role), std::move(text), nullptr});
  interaction.metadata = metadata_json(thread);
  // A missing source and an empty one both become "", so the JSON cannot tell them apart.
  interaction.model_key = sample.interaction.source.value_or("");
  // Without a uuid on the thread, `usage_id` keeps its default.
  if (thread.inner.uuid) interaction.usage_id = boost::uuids::to_string(*thread.inner.uuid);
  return {std::move(interaction), sample.grades, sample.dataset_key, sample.id};
}

// Gives a list with one JSON text per sample, in input order, not a single JSON array. The first
// item that is not an EvalSample raises, and the texts made so far are discarded.
nb::list samples_to_json(nb::handle samples) {
  nb::list out;
  for (const nb::object& item : sequence_argument(samples, "samples")) {
    const auto& sample = instance_argument<EvalSample>(item, "samples", "EvalSample");
    out.append(text_object(quillet::json::to_string(to_wire(sample))));
  }
  return out;
}

// ---- text representations -----------------------------------------------------------------------

std::string uri_text(const std::optional<std::string>& uri) {
  if (!uri) return "None";
  std::string out = "Some(";
  quillet::debug::append_quoted(out, *uri);
  return out + ")";
}

// Metadata is left out. An artifact without a uri reads JobArtifact(id='a1', name='report',
// kind='eval', uri=None); a uri that is present is wrapped in Some(...).
std::string artifact_repr(const JobArtifact& self) {
  return "JobArtifact(id='" + self.id + "', name='" + self.name + "', kind='" + self.kind + "', uri=" +
         uri_text(self.uri) + ")";
}

// "None", or the text in single quotes as it is.
std::string quoted_or_none(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "None"; }

// The record and its fields; the metadata object only by its address.
std::string thread_dump(const StringThreadWithMetadata& thread) {
  // A 64-bit address takes 18 characters as 0x and 16 digits, and snprintf cuts off anything
  // beyond the buffer.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(thread.metadata.ptr()));
  std::string out = std::string("StringThreadWithMetadata { metadata: Py(") + address + "), inner: ";
  quillet::debug::append(out, thread.inner);
  return out + " }";
}

std::string interaction_repr(const EvalSampleInteraction& self) {
  return "EvalSampleInteraction(thread=" + thread_dump(self.thread) + ", source=" + quoted_or_none(self.source) + ")";
}

std::string sample_repr(const EvalSample& self) {
  return "EvalSample(id='" + self.id + "', dataset_key='" + self.dataset_key +
         "', grades_count=" + std::to_string(self.grades.size()) + ")";
}

// The shortest digits that read back as the same float, laid out without an exponent: 1, 0.5,
// 0.0000001, 1e20 as 100000000000000000000.
std::string plain_number(float value) {
  // Both special cases must leave before the parsing below, which relies on finding an 'e'
  // followed by an exponent; "inf" and "nan" have none.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  // With no precision given, to_chars picks the shortest form that reads back exactly. A float
  // needs at most nine digits, so sign, point and exponent included it stays within 15 characters.
  auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));  // "-d.ddde+XX"
  std::size_t e = scientific.find('e');
  // stoi accepts the sign and the leading zero: "+20" gives 20 and "-07" gives -7.
  int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  std::string out, digits;
  // Separates the sign from the bare digits: "-2.5e+00" leaves "-" in `out` and "25" in `digits`.
  for (char c : scientific.substr(0, e)) {
    if (c == '-')
      out.push_back(c);
    else if (c != '.')
      digits.push_back(c);
  }
  int point = exponent + 1;  // digits before the decimal point
  // For 1e-07 the exponent is -7 and `point` is -6, so six zeros go between "0." and the digit
  // "1": 0.0000001.
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // Whole numbers are padded with zeros and get no decimal point: 1e+20 has one digit and `point`
  // 21, so 20 zeros follow. For 1 nothing is added, giving "1".
  if (static_cast<std::size_t>(point) >= digits.size())
    return out + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  // The point falls inside the digits: 12.5 is "1.25e+01", so "125" with `point` 2 splits into
  // "12" and "5".
  return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

std::string grade_repr(const Grade& self) {
  return "Grade(value=" + plain_number(self.value) + ", grader_key='" + self.grader_key +
         "', reasoning=" + quoted_or_none(self.reasoning) + ")";
}

// ---- properties ---------------------------------------------------------------------------------

nb::object optional_text(const std::optional<std::string>& text) {
  if (!text) return nb::none();
  return text_object(*text);
}

// Deleting a property says "can't delete attribute" on every Python version, as thread metadata
// does, not the newer "has no deleter".
template <class Class>
void forbid_delete(Class& cls, const char* name) {
  // The property must already be on the class. Python's property.deleter returns a new property
  // with the same getter and setter, and that one replaces the original under the same name.
  nb::object deleter = nb::cpp_function([](nb::handle) { throw nb::attribute_error("can't delete attribute"); });
  nb::setattr(cls, name, cls.attr(name).attr("deleter")(deleter));
}

// Reading gives a copy.
template <class Class, class Get, class Set>
void property(Class& cls, const char* name, Get get, Set set) {
  // Allowing None here lets it reach the setter, where an optional field takes it as absent and
  // the other conversions refuse it by name.
  cls.def_prop_rw(name, std::move(get), std::move(set), nb::arg("value").none());
  forbid_delete(cls, name);
}

// The setter keeps the `name` pointer for its error messages, not a copy of the text, so pass a
// string literal. A refused value throws before the assignment and leaves the field unchanged.
template <class Class, class Record = typename Class::Type>
void text_property(Class& cls, const char* name, std::string Record::*field) {
  property(
      cls, name, [field](const Record& self) { return self.*field; },
      [field, name](Record& self, nb::handle value) { self.*field = text_argument(value, name); });
}

// Assigning None clears the field, and a cleared field reads as None.
template <class Class, class Record = typename Class::Type>
void optional_text_property(Class& cls, const char* name, std::optional<std::string> Record::*field) {
  property(
      cls, name, [field](const Record& self) { return optional_text(self.*field); },
      [field, name](Record& self, nb::handle value) { self.*field = optional_argument(value, name, text_argument); });
}

// A field of the artifact, read-only.
template <class Class, class Get>
void artifact_field(Class& cls, const char* name, Get get) {
  // The value is looked up in the current artifact at every read, so after `artifact` is replaced
  // these properties show the new one's fields.
  cls.def_prop_ro(name, [get](const EvaluationArtifactBase& self) { return get(self.artifact); });
  forbid_delete(cls, name);
}


// ---- garbage collection -------------------------------------------------------------------------

nb::object& held_metadata(EvalSampleInteraction& record) { return record.thread.metadata; }
// `&held_metadata` below names both overloads, and the record type selects one. Another record
// type needs its own overload before it can use gc_slots.
nb::object& held_metadata(EvalSample& record) { return record.interaction.thread.metadata; }

// Metadata may be a Python object that refers back to the record holding it. Reference counting
// alone cannot free such a cycle, so the collector has to see this reference.
template <class Record>
constexpr PyType_Slot* gc_slots = held_reference_slots<Record, &held_metadata>;

}  // namespace

// Arguments arrive as plain handles, None included: the conversions check them and name the
// argument in their TypeErrors.
void bind_artifacts(nb::module_& m) {
  nb::class_<JobArtifact> artifact(m, "JobArtifact", nb::is_final());
  // Keywords other than the four named ones are gathered as metadata, so a metadata key cannot be
  // called id, name, kind or uri. No property exposes the metadata afterwards.
  artifact.def("__init__", &init_job_artifact, nb::arg("id").none(), nb::arg("name").none(), nb::arg("kind").none(),
               nb::arg("uri").none() = nb::none(), nb::arg("py_kwargs"))
      .def("__repr__", &artifact_repr);
  text_property(artifact, "id", &JobArtifact::id);
  text_property(artifact, "name", &JobArtifact::name);
  text_property(artifact, "kind", &JobArtifact::kind);
  optional_text_property(artifact, "uri", &JobArtifact::uri);

  nb::class_<EvalSample> sample(m, "EvalSample", nb::is_final(), nb::type_slots(gc_slots<EvalSample>));
  sample.def("__init__", &init_sample, nb::arg("interaction").none(), nb::arg("grades").none(),
             nb::arg("dataset_key").none())
      .def("__repr__", &sample_repr);
  // Since reading copies, `sample.interaction.source = "x"` changes a temporary. To change the
  // sample, edit the copy and assign it back.
  property(
      sample, "interaction",
      [](const EvalSample& self) {
        return EvalSampleInteraction{copy_thread(self.interaction.thread), self.interaction.source};
      },
      [](EvalSample& self, nb::handle value) {
        const auto& held = instance_argument<EvalSampleInteraction>(value, "interaction", "EvalSampleInteraction");
        self.interaction = {copy_thread(held.thread), held.source};
      });
  property(
      sample, "grades",
      [](const EvalSample& self) {
        // A new list of copied grades is built on every read, so appending to `sample.grades` does
        // not reach the sample; assign a full sequence instead.
        nb::list out;
        for (const Grade& grade : self.grades) out.append(nb::cast(grade));
        return out;
      },
      [](EvalSample& self, nb::handle value) { self.grades = grades_argument(value, "grades"); });
  text_property(sample, "dataset_key", &EvalSample::dataset_key);
  // Assigning replaces the generated id with any str, and uniqueness is not checked.
  text_property(sample, "id", &EvalSample::id);

  nb::class_<EvalSampleInteraction> interaction(m, "EvalSampleInteraction", nb::is_final(),
                                                nb::type_slots(gc_slots<EvalSampleInteraction>));
  interaction.def("__init__", &init_interaction, nb::arg("thread").none(), nb::arg("source").none() = nb::none())
      .def("__repr__", &interaction_repr);
  property(
      interaction, "thread", [](const EvalSampleInteraction& self) { return copy_thread(self.thread); },
      [](EvalSampleInteraction& self, nb::handle value) { self.thread = thread_argument(value, "thread"); });
  optional_text_property(interaction, "source", &EvalSampleInteraction::source);

  nb::class_<Grade> grade(m, "Grade", nb::is_final());
  grade.def("__init__", &init_grade, nb::arg("value").none(), nb::arg("grader_key").none(),
            nb::arg("reasoning").none() = nb::none())
      .def("__repr__", &grade_repr);
  // Storage is single precision, so a value set to 0.1 reads back as 0.10000000149011612, while
  // the repr prints the shortest form, 0.1.
  property(
      grade, "value", [](const Grade& self) { return static_cast<double>(self.value); },
      [](Grade& self, nb::handle value) { self.value = float_argument(value, "value"); });
  text_property(grade, "grader_key", &Grade::grader_key);
  optional_text_property(grade, "reasoning", &Grade::reasoning);

  nb::class_<EvaluationArtifactBase> evaluation(m, "EvaluationArtifactBase", nb::is_final());
  // `uri` and `id` have no defaults here, unlike `uri` in JobArtifact: a caller without a uri must
  // pass None explicitly.
  evaluation
      .def("__init__", &init_evaluation_artifact, nb::arg("name").none(), nb::arg("uri").none(), nb::arg("id").none(),
           nb::arg("py_kwargs"))
      .def_static("samples_to_tessel_json", &samples_to_json, nb::arg("samples").none())
      .def("__repr__",
           [](const EvaluationArtifactBase& self) {
             return "EvaluationArtifactBase(artifact=" + artifact_repr(self.artifact) + ")";
           });
  property(
      evaluation, "artifact", [](const EvaluationArtifactBase& self) { return self.artifact; },
      [](EvaluationArtifactBase& self, nb::handle value) {
        // Copies the whole record, metadata included, so later changes to the assigned JobArtifact
        // do not show here.
        self.artifact = instance_argument<JobArtifact>(value, "artifact", "JobArtifact");
      });
  artifact_field(evaluation, "id", [](const JobArtifact& a) { return a.id; });
  artifact_field(evaluation, "name", [](const JobArtifact& a) { return a.name; });
  artifact_field(evaluation, "kind", [](const JobArtifact& a) { return a.kind; });
  artifact_field(evaluation, "uri", [](const JobArtifact& a) { return optional_text(a.uri); });
}

}  // namespace orvel
