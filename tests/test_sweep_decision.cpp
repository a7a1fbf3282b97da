// The sweep's decision on one listed file, from what is known of it and of
// the run: a file goes only when no header may need it, it is there in the
// version listed, and, while a header is not whole, this run sent it.
#include <gtest/gtest.h>

#include "MORVSND/sweep.h"

namespace {

const char *verdict_name(SweepVerdict v)
{
    switch (v) {
    case SweepVerdict::Delete:
        return "Delete";
    case SweepVerdict::KeepNamed:
        return "KeepNamed";
    case SweepVerdict::KeepGone:
        return "KeepGone";
    case SweepVerdict::KeepUnknown:
        return "KeepUnknown";
    case SweepVerdict::KeepChanged:
        return "KeepChanged";
    case SweepVerdict::KeepUnsent:
        return "KeepUnsent";
    case SweepVerdict::KeepAll:
        return "KeepAll";
    }
    return "?";
}

TEST(SweepDecision, FileGoesOnlyWhenNothingMayNeedItAndItIsAsListed)
{
    using S = SweepScope;
    using N = FileNow;
    using V = SweepVerdict;
    struct Case {
        const char *what;
        S scope;
        ListedFile file; // named, now, named_as_other, sent
        V verdict;
    };
    const Case cases[] = {
        {"a stray file, every file may go", S::All, {false, N::AsListed, false, false}, V::Delete},
        {"a file sent, every file may go", S::All, {false, N::AsListed, false, true}, V::Delete},
        {"a file sent, while a header is not whole",
         S::SentOnly,
         {false, N::AsListed, false, true},
         V::Delete},
        {"a stray file, while a header is not whole",
         S::SentOnly,
         {false, N::AsListed, false, false},
         V::KeepUnsent},
        {"nothing may go", S::Nothing, {false, N::AsListed, false, true}, V::KeepAll},
        {"a header may name it", S::All, {true, N::NotLooked, false, true}, V::KeepNamed},
        {"a header may name it under another name",
         S::All,
         {false, N::AsListed, true, true},
         V::KeepNamed},
        {"named under another name, and changed",
         S::All,
         {false, N::Changed, true, false},
         V::KeepNamed},
        {"changed since it was listed", S::All, {false, N::Changed, false, false}, V::KeepChanged},
        {"changed, while a header is not whole",
         S::SentOnly,
         {false, N::Changed, false, false},
         V::KeepChanged},
        {"gone since it was listed", S::All, {false, N::Gone, false, false}, V::KeepGone},
        {"the host could not tell its version",
         S::All,
         {false, N::Unknown, false, false},
         V::KeepUnknown},
        {"not looked at, and no header names it",
         S::All,
         {false, N::NotLooked, false, true},
         V::KeepUnknown},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(verdict_name(sweep_verdict(c.scope, c.file)), verdict_name(c.verdict))
            << c.what;
}

} // namespace
