/*
 * Pins how a result type keeps success and failure apart when the reason's text is empty or has
 * been moved away. A small card function and a local lambda produce results, and the tests read
 * them back through the value, the cause and the wording. Reading the side a result does not hold
 * must raise std::logic_error, so callers check first or supply a fallback.
 */
#include "common/ResultUnit.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

enum class TCardCause { NoCard, Unreadable };

// Code 2 fails with words, a negative code fails without any, and other codes, 0 included, come
// back as the value: 7 gives 7.
TResult<int, TCardCause> CardOf(int code) {
    if (code == 2) {
        return Failure("发卡机上没有卡!", TCardCause::NoCard);
    }
    if (code < 0) {
        return Failure(std::string(), TCardCause::Unreadable);
    }
    return code;
}

// The faults of an empty text meaning success: a failure without words, or one whose words were moved away,
// must not read as done.
TEST(ResultTest, AFailureStaysAFailureWhateverBecomesOfItsText) {
    const TResult<int, TCardCause> withoutWords = CardOf(-1);
    EXPECT_FALSE(withoutWords.Ok());
    EXPECT_EQ(withoutWords.Cause(), TCardCause::Unreadable);

    TOutcome source = Failure("记录库未打开");
    const TOutcome moved = std::move(source);
    EXPECT_FALSE(moved.Ok());
    EXPECT_EQ(moved.Why(), "记录库未打开");
    EXPECT_FALSE(source.Ok()); // NOLINT(bugprone-use-after-move): what the source says after it is taken

    TOutcome taken = Failure("串口打开失败");
    const TReason<> reason = std::move(taken).Reason();
    EXPECT_EQ(reason.Text, "串口打开失败");
    EXPECT_FALSE(taken.Ok()); // NOLINT(bugprone-use-after-move)

    // An empty text is a value of its own, never a failure.
    const TResult<std::string> emptyValue = std::string();
    EXPECT_TRUE(emptyValue.Ok());
    EXPECT_EQ(emptyValue.Value(), "");
    EXPECT_TRUE(TOutcome().Ok());
}

TEST(ResultTest, ReadingTheWrongSideRaisesNamingTheReason) {
    const TResult<int, TCardCause> noCard = CardOf(2);
    try {
        (void)noCard.Value();
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "the value of a failure was read";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("发卡机上没有卡!"), std::string::npos) << error.what();
    }
    // The fallback is the way to read a failure without an exception.
    EXPECT_EQ(noCard.ValueOr(0), 0);

    const TResult<int, TCardCause> card = CardOf(7);
    EXPECT_THROW((void)card.Reason(), std::logic_error);
    EXPECT_THROW((void)card.Cause(), std::logic_error);
    EXPECT_EQ(card.Value(), 7);
    EXPECT_EQ(card.ValueOr(0), 7);
}

TEST(ResultTest, CarriesAValueThatCanOnlyBeMovedAndTellsCausesApart) {
    const auto open = [](bool ok) -> TResult<std::unique_ptr<std::string>, TCardCause> {
        if (!ok) {
            return Failure("卡片标识'XYZ'不是有效的卡号", TCardCause::Unreadable);
        }
        return std::make_unique<std::string>("COM1");
    };
    TResult<std::unique_ptr<std::string>, TCardCause> opened = open(true);
    // Stops here on a failure, since taking the value below would raise.
    ASSERT_TRUE(opened);
    // A unique_ptr cannot be copied, so the result must be an rvalue to give up its pointer.
    const std::unique_ptr<std::string> port = std::move(opened).Value();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(*port, "COM1");

    const auto failed = open(false);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.Cause(), TCardCause::Unreadable);
    EXPECT_NE(failed.Cause(), TCardCause::NoCard);
    EXPECT_EQ(failed.Why(), "卡片标识'XYZ'不是有效的卡号");
}

} // namespace
