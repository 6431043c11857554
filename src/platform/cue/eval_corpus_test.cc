// Every file of the evaluation corpus evaluates as the listing records:
// exported to the recorded JSON, or refused. The differential test
// (eval_oracle_test.cc) keeps the recorded answers equal to the
// reference's.

#include "platform/cue/eval_corpus.h"

#include <gtest/gtest.h>

#include "platform/cue/parser.h"
#include "platform/cue/value.h"

namespace {

namespace cue = orvel::cue;

// The exported JSON, or the error text.
orvel::base::Result<std::string> Export(const cue::test::EvalEntry& e) {
  std::vector<cue::File> files;
  for (const std::string& f : e.Files()) {
    auto file = cue::ParseFile(f, cue::test::ReadText(cue::test::EvalPath(f)));
    if (!file.ok()) return file.error();
    files.push_back(std::move(*file));
  }
  cue::Context ctx;
  auto pkg = ctx.BuildPackage(std::move(files));
  if (!pkg.ok()) return pkg.error();
  return pkg->ExportJSON();
}

TEST(EvalCorpus, MatchesRecordedAnswers) {
  const std::vector<cue::test::EvalEntry> corpus = cue::test::ReadEvalCorpus();
  ASSERT_FALSE(corpus.empty());
  for (const cue::test::EvalEntry& e : corpus) {
    SCOPED_TRACE(e.file + " (" + e.expect + ")");
    auto got = Export(e);
    if (!e.OursExports()) {
      EXPECT_FALSE(got.ok()) << *got;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const std::string want = cue::test::ReadText(cue::test::EvalPath(e.Golden()));
    EXPECT_TRUE(cue::test::SameJSONText(*got, want)) << "got:\n" << *got << "want:\n" << want;
  }
}

}  // namespace
