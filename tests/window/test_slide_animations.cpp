#include "monitor/floating_window.h"
#include "monitor/slide_positions.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>

#include <ostream>

namespace {

QSize screen_size() {
    return QGuiApplication::primaryScreen()->geometry().size();
}

}  // namespace

struct PositionCase {
    const char* name;
    QSize screen;
    QSize window;
    QPoint s_pos;
    QPoint e_pos;
};

void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class SlideInPositions : public testing::TestWithParam<PositionCase> {};

TEST_P(SlideInPositions, CentredFortyPixelsAboveBottom) {
    const auto positions = slide_positions(GetParam().screen, GetParam().window);
    EXPECT_EQ(positions.s_pos, GetParam().s_pos);
    EXPECT_EQ(positions.e_pos, GetParam().e_pos);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, SlideInPositions,
    testing::Values(PositionCase{"full_hd", {1920, 1080}, {380, 350}, {770, 1040}, {770, 690}},
                    PositionCase{"odd_difference_floors", {1366, 768}, {381, 350}, {492, 728}, {492, 378}},
                    PositionCase{"wider_than_screen_floors_down", {300, 200}, {381, 350}, {-41, 160}, {-41, -190}},
                    PositionCase{"exact_width", {380, 600}, {380, 350}, {0, 560}, {0, 210}}),
    CaseName());

TEST(SlideAnimation, SlideInThenOutOnPrimaryScreen) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FloatingWindow window;
    const auto expected = slide_positions(screen_size(), window.size());

    window.show_window();
    ASSERT_NE(window.animation, nullptr);
    const QPropertyAnimation& in = *window.animation;
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.pos(), expected.s_pos);
    EXPECT_EQ(in.targetObject(), &window);
    EXPECT_EQ(in.propertyName(), QByteArray("pos"));
    EXPECT_EQ(in.parent(), nullptr);
    EXPECT_EQ(in.duration(), 450);
    EXPECT_EQ(in.easingCurve().type(), QEasingCurve::OutQuad);
    EXPECT_EQ(in.startValue().toPoint(), expected.s_pos);
    EXPECT_EQ(in.endValue().toPoint(), expected.e_pos);
    ASSERT_TRUE(wait_until_at_rest(window));
    EXPECT_EQ(window.pos(), expected.e_pos);

    fill(window, dir);
    window.hide_window();
    ASSERT_NE(window.animation, nullptr);
    const QPropertyAnimation& out = *window.animation;
    EXPECT_EQ(out.duration(), 520);
    EXPECT_EQ(out.easingCurve().type(), QEasingCurve::InQuad);
    EXPECT_EQ(out.startValue().toPoint(), expected.e_pos);
    EXPECT_EQ(out.endValue().toPoint(), QPoint(expected.e_pos.x(), screen_size().height()));
    EXPECT_FALSE(is_empty(window));
    ASSERT_TRUE(wait_until_at_rest(window));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.pos().y(), screen_size().height());
    EXPECT_TRUE(is_empty(window));
}

// The window's four states and what each operation does to it.
enum class State { hidden, sliding_in, shown, sliding_out };
enum class Action { show_window, hide_window, animation_end };

std::ostream& operator<<(std::ostream& os, State s) {
    const char* names[] = {"hidden", "sliding_in", "shown", "sliding_out"};
    return os << names[int(s)];
}

State state_of(const FloatingWindow& window) {
    if (!window.isVisible())
        return State::hidden;
    if (!is_sliding(window))
        return State::shown;
    return window.animation->endValue().toPoint().y() >= screen_size().height() ? State::sliding_out
                                                                                : State::sliding_in;
}

// What the call does to the current animation.
enum class Slide {
    kept,            // the same one (or none) goes on, the window not moved by the call
    new_from_below,  // a slide-in from the start point
    new_from_here,   // a full slide-out from where the window stood
};

struct StateCase {
    const char* name;
    State from;
    Action action;
    State after;    // right after the call
    State at_rest;  // once every slide has ended
    Slide slide;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class SlideStateTable : public testing::TestWithParam<StateCase> {
protected:
    // Brings the window into `state` through real animations; slides are
    // left part-way so a replacement starts from the middle of the screen.
    void enter(State state) {
        if (state == State::hidden)
            return;
        window.show_window();
        if (state == State::sliding_in) {
            window.animation->setCurrentTime(200);
            return;
        }
        ASSERT_TRUE(wait_until_at_rest(window));
        if (state == State::sliding_out) {
            window.hide_window();
            window.animation->setCurrentTime(200);
        }
    }

    QTemporaryDir dir;
    FloatingWindow window;
};

TEST_P(SlideStateTable, Transition) {
    const StateCase& c = GetParam();
    ASSERT_TRUE(dir.isValid());
    enter(c.from);
    ASSERT_EQ(state_of(window), c.from);
    fill(window, dir);

    const QPropertyAnimation* before = window.animation.get();
    const QPointer<QPropertyAnimation> old_slide = window.animation.get();
    const QPoint pos_before = window.pos();
    switch (c.action) {
    case Action::show_window:
        window.show_window();
        break;
    case Action::hide_window:
        window.hide_window();
        break;
    case Action::animation_end:
        ASSERT_TRUE(wait_until_at_rest(window));
        break;
    }

    EXPECT_EQ(state_of(window), c.after);
    switch (c.slide) {
    case Slide::kept:
        EXPECT_EQ(window.animation.get(), before);
        if (c.action != Action::animation_end) {
            EXPECT_EQ(window.pos(), pos_before);
        }
        break;
    case Slide::new_from_below:
        ASSERT_NE(window.animation.get(), before);
        EXPECT_TRUE(old_slide.isNull());
        EXPECT_EQ(window.animation->startValue().toPoint(),
                  slide_positions(screen_size(), window.size()).s_pos);
        break;
    case Slide::new_from_here:
        ASSERT_NE(window.animation.get(), before);
        EXPECT_TRUE(old_slide.isNull());
        EXPECT_EQ(window.animation->startValue().toPoint(), pos_before);
        EXPECT_EQ(window.animation->duration(), 520);
        EXPECT_EQ(window.animation->currentTime(), 0);
        break;
    }
    if (c.after == State::hidden) {
        EXPECT_TRUE(is_empty(window));
    }

    ASSERT_TRUE(wait_until_at_rest(window));
    EXPECT_EQ(state_of(window), c.at_rest);
    // Hiding always empties; staying shown keeps what was put in.
    EXPECT_EQ(is_empty(window), c.at_rest == State::hidden);
    if (c.at_rest == State::shown) {
        EXPECT_EQ(window.pos(), slide_positions(screen_size(), window.size()).e_pos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, SlideStateTable,
    testing::Values(
        StateCase{"hidden_show_slides_in", State::hidden, Action::show_window, State::sliding_in, State::shown, Slide::new_from_below},
        StateCase{"hidden_hide_empties_at_once", State::hidden, Action::hide_window, State::hidden, State::hidden, Slide::kept},
        StateCase{"sliding_in_show_ignored", State::sliding_in, Action::show_window, State::sliding_in, State::shown, Slide::kept},
        StateCase{"sliding_in_hide_turns_back_part_way", State::sliding_in, Action::hide_window, State::sliding_out,
                  State::hidden, Slide::new_from_here},
        StateCase{"sliding_in_ends_shown", State::sliding_in, Action::animation_end, State::shown, State::shown, Slide::kept},
        StateCase{"shown_show_ignored", State::shown, Action::show_window, State::shown, State::shown, Slide::kept},
        StateCase{"shown_hide_slides_out", State::shown, Action::hide_window, State::sliding_out, State::hidden, Slide::new_from_here},
        StateCase{"sliding_out_show_ignored_then_emptied", State::sliding_out, Action::show_window,
                  State::sliding_out, State::hidden, Slide::kept},
        StateCase{"sliding_out_hide_restarts_full_slide", State::sliding_out, Action::hide_window,
                  State::sliding_out, State::hidden, Slide::new_from_here},
        StateCase{"sliding_out_ends_hidden_and_empty", State::sliding_out, Action::animation_end, State::hidden,
                  State::hidden, Slide::kept}),
    CaseName());

namespace {

// Drives every animation from a clock the test moves by hand, so a slide
// that was left running would reach its end exactly when told to.
class ManualAnimationClock : public QAnimationDriver {
public:
    ManualAnimationClock() { install(); }
    ~ManualAnimationClock() override { uninstall(); }

    qint64 elapsed() const override { return now_; }

    // Taking over from the real clock may move a running slide by the time
    // since its last real tick; a call with 0 absorbs that step.
    void advance_by(qint64 ms) {
        // Lets a slide started just now register with the clock first.
        QCoreApplication::processEvents();
        now_ += ms;
        advance();
    }

private:
    qint64 now_ = 0;
};

}  // namespace

// A slide-out replaced part-way by a second one: the first is gone, its end
// passes without hiding, and only the second, full slide-out hides.
TEST(SlideAnimation, ReplacedSlideOutNeverHides) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FloatingWindow window;
    window.show_window();
    ASSERT_TRUE(wait_until_at_rest(window));
    fill(window, dir);

    ManualAnimationClock clock;
    window.hide_window();
    ASSERT_NE(window.animation, nullptr);
    // Once the clock has taken over, the first slide-out is put part-way.
    clock.advance_by(0);
    window.animation->setCurrentTime(200);
    const QPointer<QPropertyAnimation> first = window.animation.get();
    const int first_left = first->duration() - first->currentTime();

    window.hide_window();
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(window.animation, nullptr);
    EXPECT_EQ(window.animation->duration(), 520);

    clock.advance_by(first_left);
    EXPECT_EQ(window.animation->currentTime(), first_left);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(is_empty(window));

    clock.advance_by(519 - first_left);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(is_empty(window));

    clock.advance_by(1);
    EXPECT_FALSE(is_sliding(window));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.pos().y(), screen_size().height());
    EXPECT_TRUE(is_empty(window));
}
