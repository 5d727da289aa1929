// The window and alert messages: sizes, frames, colours, alert texts, and
// what each handler queues on the main queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AppLog.h"
#include "BringToFrontHandler.h"
#include "Fakes.h"
#include "log_capture.h"
#include "ResizeWindowHandler.h"
#include "SetWindowBackgroundHandler.h"
#include "ShowAlertHandler.h"

namespace kp {
namespace {

using test::FakePlatform;
using test::LogCapture;
using test::FakeWindow;

// Bodies of every kind that is not a text.
std::vector<ScriptValue> NonTextBodies() {
  // There is one body of each non-text kind. The array holds a valid size name and the object
  // holds a title key, so a handler that looked inside containers would wrongly act on them.
  return {ScriptValue(), ScriptValue::null(), ScriptValue::boolean(false), ScriptValue::number(7),
          ScriptValue::array({ScriptValue::text("home")}),
          ScriptValue::object({{"title", ScriptValue::text("T")}})};
}

// ---- showAlert -------------------------------------------------------------

TEST(AlertRequestTest, TitleAndMessageFromJSONText) {
  // want holds the expected title, then the expected message.
  struct Case {
    const char* name;
    std::string text;
    AlertRequest want;
  } cases[] = {
      {"both keys", R"({"title":"Upload","message":"Done"})", {"Upload", "Done"}},
      {"only message", R"({"message":"Hi"})", {"Kolvane", "Hi"}},
      {"only title", R"({"title":"T"})", {"T", ""}},
      {"empty title counts", R"({"title":"","message":"m"})", {"", "m"}},
      {"empty object", "{}", {"Kolvane", ""}},
      {"keys match with case", R"({"Title":"T","MESSAGE":"m"})", {"Kolvane", ""}},
      {"white space around", " \n\t{\"title\":\"T\"}\r\n ", {"T", ""}},
      {"escapes and non-ASCII", R"({"title":"caf\u00e9 \"q\"","message":"a\nb"})", {"caf\xC3\xA9 \"q\"", "a\nb"}},
      {"list", R"(["title","message"])", {"Kolvane", ""}},
      {"not JSON", "hello there", {"Kolvane", ""}},
      {"empty text", "", {"Kolvane", ""}},
      {"bare string", R"("title")", {"Kolvane", ""}},
      {"bare number", "42", {"Kolvane", ""}},
      {"bare true", "true", {"Kolvane", ""}},
      {"bare null", "null", {"Kolvane", ""}},
      {"text after the value", R"({"title":"T"} x)", {"Kolvane", ""}},
      {"second value", R"({"title":"T"}{})", {"Kolvane", ""}},
      {"comment", R"({"title":"T"} // c)", {"Kolvane", ""}},
      {"trailing comma", R"({"title":"T",})", {"Kolvane", ""}},
      {"single quotes", R"({'title':'T'})", {"Kolvane", ""}},
      {"invalid UTF-8 inside", "{\"title\":\"\xFF\"}", {"Kolvane", ""}},
      {"lone surrogate escape", R"({"title":"\ud800"})", {"Kolvane", ""}},
      {"surrogate pair escape", R"({"title":"\ud83c\udfa8"})", {"\xF0\x9F\x8E\xA8", ""}},
      {"number title", R"({"title":42,"message":1.5})", {"42", "1.5"}},
      {"boolean and null", R"({"title":true,"message":null})", {"true", "null"}},
      {"object and list", R"({"title":{"a":1},"message":[1,"x"]})", {R"({"a":1})", R"([1,"x"])"}},
  };
  // The text must be exactly one JSON object, with only white space around it; anything else,
  // including invalid UTF-8 or a lone surrogate escape, yields the default title and an empty
  // message. Each missing key falls back on its own, an empty string is kept, and keys match
  // case-sensitively. Non-string values are written back as compact JSON, for example 42 becomes
  // "42" and {"a":1} its text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AlertRequest got = AlertRequestFromJSONText(c.text);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.message, c.want.message);
  }
}

TEST(AlertRequestTest, DeepNestingIsRefusedNotFollowed) {
  // 100000 levels of nesting are refused as a whole, falling back to the defaults. 100 levels are
  // accepted, and the title is those 200 brackets written back.
  const std::string deep = "{\"title\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(AlertRequestFromJSONText(deep), (AlertRequest{"Kolvane", ""}));
  const std::string fine = "{\"title\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(AlertRequestFromJSONText(fine).title.size(), 200u);
}

TEST(ShowAlertHandlerTest, LogsAtOnceAndShowsFromTheMainQueueInOrder) {
  FakePlatform fakes;
  ShowAlertHandler handler(fakes.platform());
  LogCapture log;

  // Each message is logged at once, inside the call; the unparsable text logs the default title
  // with an empty message. Showing the alerts waits for the queue.
  handler.didReceiveScriptMessage(ScriptValue::text("not json"));
  handler.didReceiveScriptMessage(ScriptValue::text(R"({"title":"Second","message":"Two"})"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[showAlert] Kolvane: ", "[showAlert] Second: Two"}));
  EXPECT_TRUE(fakes.alerts->shown.empty()) << "alerts wait for the main queue";

  // drain returns how many queued closures ran, here one per message, and the alerts appear in the
  // order the messages arrived.
  EXPECT_EQ(fakes.mainQueue->drain(), 2);
  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(fakes.alerts->shown, (Shown{{"Kolvane", ""}, {"Second", "Two"}}));
  EXPECT_TRUE(fakes.application->calls.empty()) << "an alert does not activate the application";
}

TEST(ShowAlertHandlerTest, NonTextBodiesAreIgnored) {
  FakePlatform fakes;
  ShowAlertHandler handler(fakes.platform());
  LogCapture log;
  // Non-text bodies are dropped before anything is logged or queued.
  for (const auto& b : NonTextBodies()) handler.didReceiveScriptMessage(b);
  EXPECT_EQ(fakes.mainQueue->drain(), 0);
  EXPECT_TRUE(log.lines().empty());
}

// ---- bringToFront ----------------------------------------------------------

TEST(BringToFrontHandlerTest, AnyBodyBringsTheWindowBack) {
  // Unlike the other handlers, bringToFront ignores its body: every non-text kind and any text,
  // even an empty one, has the same effect.
  std::vector<ScriptValue> bodies = NonTextBodies();
  bodies.push_back(ScriptValue::text(""));
  bodies.push_back(ScriptValue::text("please"));
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.description());
    // Fresh fakes for each body keep the counts below about that body alone.
    FakePlatform fakes;
    auto window = std::make_shared<FakeWindow>();
    window->visible = false;
    BringToFrontHandler handler(fakes.platform());
    handler.setWindow(window);
    LogCapture log;

    handler.didReceiveScriptMessage(body);
    // The log line appears at once. One queued closure then makes the application regular, brings
    // the hidden window to the front and makes it visible, and activates the application.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[bringToFront] Bringing app to front"});
    EXPECT_TRUE(fakes.application->calls.empty());
    EXPECT_EQ(fakes.mainQueue->drain(), 1);
    EXPECT_EQ(fakes.application->calls, (std::vector<std::string>{"regular", "activate"}));
    EXPECT_EQ(window->orderFrontCalls, 1);
    EXPECT_TRUE(window->visible);
  }
}

// Records the order of the window step between the two application steps.
class OrderRecordingApplication final : public Application {
 public:
  // The class keeps a reference to the test's vector, which must outlive it. The window below
  // appends to the same vector, so the interleaving of window and application steps becomes
  // visible.
  explicit OrderRecordingApplication(std::vector<std::string>& calls) : calls_(calls) {}
  void setActivationPolicy(ActivationPolicy p) override {
    calls_.push_back(p == ActivationPolicy::Regular ? "regular" : "accessory");
  }
  void activateIgnoringOtherApps() override { calls_.push_back("activate"); }

 private:
  std::vector<std::string>& calls_;
};

TEST(BringToFrontHandlerTest, StepsRunInOrderAndWithoutTheWindow) {
  std::vector<std::string> calls;
  FakePlatform fakes;
  // Only this Platform value's application is replaced; the queue and other parts still come from
  // the fakes.
  Platform platform = fakes.platform();
  platform.application = std::make_shared<OrderRecordingApplication>(calls);

  // Only makeKeyAndOrderFront records anything, so each "front" entry marks exactly where the
  // window step ran.
  class RecordingWindow final : public Window {
   public:
    explicit RecordingWindow(std::vector<std::string>& calls) : calls_(calls) {}
    WindowFrame frame() const override { return {}; }
    void setMinSize(double, double) override {}
    void setMaxSize(double, double) override {}
    void setFrame(const WindowFrame&, bool, bool) override {}
    void setBackgroundColor(const RGBColor&) override {}
    void setContentBackgroundColor(const RGBColor&) override {}
    void makeKeyAndOrderFront() override { calls_.push_back("front"); }
    bool isVisible() const override { return true; }

   private:
    std::vector<std::string>& calls_;
  };
  auto window = std::make_shared<RecordingWindow>(calls);
  BringToFrontHandler handler(platform);
  handler.setWindow(window);

  handler.didReceiveScriptMessage(ScriptValue::text(""));
  handler.didReceiveScriptMessage(ScriptValue::text(""));
  // Both closures are queued before the reset. Neither produces "front", so the handler does not
  // keep the window alive, and a missing window skips only that step.
  window.reset();  // destroyed before the second closure runs: still regular and active
  fakes.mainQueue->drain();
  EXPECT_EQ(calls, (std::vector<std::string>{"regular", "activate", "regular", "activate"}));

  calls.clear();
  auto again = std::make_shared<RecordingWindow>(calls);
  // setWindow replaces the window. The next message runs all three steps, with front between
  // regular and activate.
  handler.setWindow(again);
  handler.didReceiveScriptMessage(ScriptValue::number(1));
  fakes.mainQueue->drain();
  EXPECT_EQ(calls, (std::vector<std::string>{"regular", "front", "activate"}));
}

// ---- resizeWindow ----------------------------------------------------------

TEST(ResizeWindowTest, SizeTable) {
  // Only the exact texts "home-with-banner" and "home" pick the larger sizes. Any other text,
  // including a change of case, a blank, a prefix or a trailing NUL, falls back to 424 by 414; the
  // NUL case shows the whole length is compared.
  struct Case {
    const char* name;
    std::string text;
    WindowSize want;
  } cases[] = {
      {"home with banner", "home-with-banner", {514, 498}},
      {"home", "home", {514, 414}},
      {"empty", "", {424, 414}},
      {"other", "settings", {424, 414}},
      {"capitals", "HOME", {424, 414}},
      {"capital first", "Home", {424, 414}},
      {"blank after", "home ", {424, 414}},
      {"blank before", " home-with-banner", {424, 414}},
      {"line break", "home\n", {424, 414}},
      {"prefix", "home-with", {424, 414}},
      {"embedded NUL", std::string("home\0", 5), {424, 414}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FixedWindowSizeFor(c.text), c.want);
  }
}

// y is the bottom edge, and the top edge y + height is kept. For {100, 300, 514, 414} the top is
// 714; a new height of 498 gives y = 714 − 498 = 216, so the bottom moves down by 84. Nothing
// clamps y, so it can go negative.
TEST(ResizeWindowTest, FrameKeepsLeftAndTopEdges) {
  struct Case {
    const char* name;
    WindowFrame old;
    WindowSize size;
    WindowFrame want;
  } cases[] = {
      {"taller: bottom moves down by 84", {100, 300, 514, 414}, {514, 498}, {100, 216, 514, 498}},
      {"shorter: bottom moves up", {100, 216, 514, 498}, {514, 414}, {100, 300, 514, 414}},
      {"narrower only", {10, 20, 514, 414}, {424, 414}, {10, 20, 424, 414}},
      {"same size unchanged", {7.5, 8.25, 514, 414}, {514, 414}, {7.5, 8.25, 514, 414}},
      {"bottom below the screen", {0, 0, 424, 414}, {514, 498}, {0, -84, 514, 498}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowFrame got = TopAnchoredFrame(c.old, c.size);
    EXPECT_EQ(got, c.want) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    EXPECT_EQ(got.y + got.height, c.old.y + c.old.height) << "top edge";
  }
}

TEST(ResizeWindowHandlerTest, AppliesOnTheMainQueue) {
  FakePlatform fakes;
  auto window = std::make_shared<FakeWindow>();
  // The top edge is 300 + 414 = 714, so the banner height of 498 puts y at 216.
  window->frame_ = {40, 300, 514, 414};
  ResizeWindowHandler handler(fakes.platform());
  handler.setWindow(window);
  LogCapture log;

  // The frame is untouched until the queued closure runs.
  handler.didReceiveScriptMessage(ScriptValue::text("home-with-banner"));
  EXPECT_EQ(window->setFrameCalls, 0);
  EXPECT_EQ(fakes.mainQueue->drain(), 1);
  EXPECT_EQ(window->frame_, (WindowFrame{40, 216, 514, 498}));
  // Setting both the minimum and maximum to the new size fixes the window at that size.
  EXPECT_EQ(window->minSize, (std::pair<double, double>{514, 498}));
  EXPECT_EQ(window->maxSize, (std::pair<double, double>{514, 498}));
  // setFrame is called with display and animate both true.
  EXPECT_TRUE(window->lastDisplay);
  EXPECT_TRUE(window->lastAnimate);

  handler.didReceiveScriptMessage(ScriptValue::text("anything"));
  fakes.mainQueue->drain();
  // Any other text gives 424 by 414; the top stays at 714, so y returns to 300.
  EXPECT_EQ(window->frame_, (WindowFrame{40, 300, 424, 414}));
  EXPECT_EQ(window->minSize, (std::pair<double, double>{424, 414}));
  EXPECT_TRUE(log.lines().empty()) << "resizing logs nothing";
}

TEST(ResizeWindowHandlerTest, NonTextBodyOrGoneWindowDoesNothing) {
  FakePlatform fakes;
  auto window = std::make_shared<FakeWindow>();
  ResizeWindowHandler handler(fakes.platform());
  handler.setWindow(window);
  // Non-text bodies queue nothing, so no frame is ever set.
  for (const auto& b : NonTextBodies()) handler.didReceiveScriptMessage(b);
  EXPECT_EQ(fakes.mainQueue->drain(), 0);
  EXPECT_EQ(window->setFrameCalls, 0);

  // A text still queues a closure even though the window is gone before the queue is drained.
  handler.didReceiveScriptMessage(ScriptValue::text("home"));
  window.reset();
  EXPECT_EQ(fakes.mainQueue->drain(), 1);  // runs, finds no window, touches nothing
}

// ---- setWindowBackground ---------------------------------------------------

TEST(ColorScanTest, HexScan) {
  // Leading white space is skipped, including a no-break space and a line separator. An optional
  // 0x or 0X prefix is allowed. Digits are read up to the first non-digit, and a value too wide
  // for 32 bits saturates to 0xFFFFFFFF. Without any digit the result is nothing; in "0xzz" only
  // the zero is read, giving 0.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"six digits", "808080", 0x808080},
      {"stops at a non-digit", "FF00zz", 0xFF00},
      {"lower case", "abcdef", 0xABCDEF},
      {"eight digits", "12345678", 0x12345678},
      {"too large for 32 bits", "123456789", 0xFFFFFFFF},
      {"far too large", "FFFFFFFFFFFFFFFFFFFFFFFF", 0xFFFFFFFF},
      {"leading blanks and breaks", " \t\r\n 1f", 0x1F},
      {"no-break space and line separator", "\xC2\xA0\xE2\x80\xA8" "2a", 0x2A},
      {"0x prefix", "0x1F", 0x1F},
      {"0X prefix", "0XfF", 0xFF},
      {"0x without digits reads the zero", "0xzz", 0},
      {"blank after 0x reads the zero", "0x 12", 0},
      {"blank between digits ends them", "12 34", 0x12},
      {"no digits", "zzzzzz", std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign is no digit", "-12", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanHexInt(c.text), c.want);
  }
}

// A text shorter than seven UTF-16 code units is refused. The first unit is dropped whatever it
// is, the rest go through ScanHexInt, and the low 24 bits give red, green and blue, with alpha 1.
// For example, "#12345678" scans to 0x12345678 and keeps 0x345678, while "#123456789" saturates to
// white. In "#8080" followed by a surrogate pair there are seven units, the scan stops at 0x8080,
// so red is 0.
TEST(ColorScanTest, ColourFromText) {
  // g is the channel value for 0x80, that is 128 out of 255.
  const double g = 128 / 255.0;
  struct Case {
    const char* name;
    std::string text;
    std::optional<RGBColor> want;
  } cases[] = {
      {"number sign and 808080", "#808080", RGBColor{g, g, g, 1}},
      {"red", "#FF0000", RGBColor{1, 0, 0, 1}},
      {"lower and upper case alike", "#a0b0c0", RGBColor{0xA0 / 255.0, 0xB0 / 255.0, 0xC0 / 255.0, 1}},
      {"upper case", "#A0B0C0", RGBColor{0xA0 / 255.0, 0xB0 / 255.0, 0xC0 / 255.0, 1}},
      {"FF00 then no digits is green", "#FF00zz", RGBColor{0, 1, 0, 1}},
      {"eight digits use the last six", "#12345678", RGBColor{0x34 / 255.0, 0x56 / 255.0, 0x78 / 255.0, 1}},
      {"too large for 32 bits is white", "#123456789", RGBColor{1, 1, 1, 1}},
      {"seven digits without number sign", "1808080", RGBColor{g, g, g, 1}},
      {"first unit dropped whatever it is", "x0000ff", RGBColor{0, 0, 1, 1}},
      {"non-ASCII first unit", "\xC3\xA9" "00ff00", RGBColor{0, 1, 0, 1}},
      {"leading blanks after the sign", "#  00ff", RGBColor{0, 0, 1, 1}},
      {"0x prefix", "#0x00ff00", RGBColor{0, 1, 0, 1}},
      {"short form", "#fff", std::nullopt},
      {"six units", "#80808", std::nullopt},
      {"no digits", "#zzzzzz", std::nullopt},
      {"only blanks", "#      ", std::nullopt},
      {"surrogate pair first leaves half of it", "\xF0\x9F\x8E\xA8" "808080", std::nullopt},
      {"surrogate pair counts two units", "#8080\xF0\x9F\x8E\xA8", RGBColor{0, 0x80 / 255.0, 0x80 / 255.0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = WindowBackgroundColorFor(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->red, c.want->red);
      EXPECT_DOUBLE_EQ(got->green, c.want->green);
      EXPECT_DOUBLE_EQ(got->blue, c.want->blue);
      EXPECT_EQ(got->alpha, 1.0);
    }
  }
  // Length counts code units, not bytes: five units in seven bytes are too short.
  EXPECT_FALSE(WindowBackgroundColorFor("#80\xC3\xA9\xC3\xA9").has_value());
}

TEST(SetWindowBackgroundHandlerTest, ColourOnWindowAndContent) {
  FakePlatform fakes;
  auto window = std::make_shared<FakeWindow>();
  SetWindowBackgroundHandler handler(fakes.platform());
  handler.setWindow(window);
  LogCapture log;

  // The same colour goes to the window and to its content background, but only once the queued
  // closure runs.
  handler.didReceiveScriptMessage(ScriptValue::text("#808080"));
  EXPECT_FALSE(window->background.has_value());
  EXPECT_EQ(fakes.mainQueue->drain(), 1);
  const RGBColor grey{128 / 255.0, 128 / 255.0, 128 / 255.0, 1.0};
  EXPECT_EQ(window->background, grey);
  EXPECT_EQ(window->contentBackground, grey);

  // "#fff" is too short. "#nohex!" has seven units but no hex digit after the dropped sign. Like
  // the non-text bodies, both queue nothing.
  for (const auto& b : NonTextBodies()) handler.didReceiveScriptMessage(b);
  handler.didReceiveScriptMessage(ScriptValue::text("#fff"));
  handler.didReceiveScriptMessage(ScriptValue::text("#nohex!"));
  EXPECT_EQ(fakes.mainQueue->drain(), 0);
  EXPECT_TRUE(log.lines().empty()) << "the colour message logs nothing";

  // The closure is queued while the window exists, but the window is gone before the drain, so it
  // runs and touches nothing.
  handler.didReceiveScriptMessage(ScriptValue::text("#000000"));
  window.reset();
  EXPECT_EQ(fakes.mainQueue->drain(), 1);  // no window left: nothing to touch
}

}  // namespace
}  // namespace kp
