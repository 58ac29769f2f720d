/*
 * Lays out a scrolling form with one builder per section, then fills it from the usage store in
 * render(), which the render tracking runs again after a change. Clicks go the other way: the
 * switch and the confirmed clearing write to the store, then ask for a rendering. While the tab is
 * shown, refreshLoop() also has the store account the running session and renders at a fixed
 * interval. Record rows are matched to records by id, so they outlast a rendering. The builders
 * must run before the first rendering, since render() uses their widgets without a null check.
 */
#include "app/settings/StatisticsSettingsView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/settings/DurationText.hpp"
#include "app/settings/UsageStatisticsChart.hpp"
#include "foundation/Localized.hpp"
#include "platform/qt/DateText.hpp"
#include "platform/qt/DisclosureGroup.hpp"
#include "platform/qt/FittedLabel.hpp"
#include "platform/qt/FormPanel.hpp"
#include "platform/qt/FormScrollArea.hpp"
#include "platform/qt/FormSection.hpp"
#include "platform/qt/GroupedForm.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/Switch.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "platform/qt/TextStyle.hpp"
#include "runtime/Cancellation.hpp"
#include "runtime/CancellationError.hpp"
#include "runtime/Sleep.hpp"

namespace zavrino {

namespace {

using Outcome = UsageRecord::Outcome;
using platform::FittedLabel;
using platform::SymbolImage;
using platform::TextStyle;

// `parent` owns the label, so a caller needs to keep the pointer only if it changes the text
// later.
QLabel* secondaryLabel(const QString& content, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setFont(font);
    TextStyle::setSecondary(label);
    return label;
}

/// A symbol as an image label in the secondary colour, `points` high.
QLabel* symbolLabel(const std::string& name, int points, QWidget* parent) {
    auto* label = new QLabel(parent);
    SymbolImage::apply(*label, name, points, TextStyle::secondaryColor(parent));
    // The fixed square keeps the room for the symbol the same whatever the shape of its image.
    label->setFixedSize(points, points);
    return label;
}

/// A title at the leading edge and its value in the secondary colour at the trailing edge.
QWidget* labeledValue(const QString& title, QLabel*& value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(title, row);
    name->setFont(TextStyle::callout());
    line->addWidget(name);
    line->addStretch(1);
    // Handed out through `value` without text: makeRecordRow() keeps the pointer in its row and
    // updateRecordRow() fills it in.
    value = secondaryLabel(QString(), TextStyle::callout(), row);
    line->addWidget(value);
    return row;
}

// Shared by makeRecordRow(), which fixes the label to this square, and updateRecordRow(), which
// draws the image at this size; the two must agree.
constexpr int kSymbolPoints = 16;

}  // namespace

StatisticsSettingsView::StatisticsSettingsView(std::shared_ptr<UsageStatisticsStore> statistics,
                                               runtime::Executor& executor, platform::AlertPresenter& alerts,
                                               platform::Calendar calendar, QWidget* parent)
    : QWidget(parent),
      statistics_(std::move(statistics)),
      executor_(executor),
      alerts_(alerts),
      calendar_(std::move(calendar)) {
    // The height does not follow the content, so a long list of records scrolls inside the form
    // instead of stretching the tab.
    setFixedHeight(kHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new platform::GroupedForm();
    form->setObjectName(QStringLiteral("statisticsForm"));
    scrollArea_ = new platform::FormScrollArea(form, this);
    scrollArea_->setObjectName(QStringLiteral("statisticsScrollArea"));
    column->addWidget(scrollArea_);

    // The order of these calls is the order of the sections on screen. Each builder reaches the
    // form through scrollArea_, which therefore has to be set before the first of them.
    buildRecordingSection();
    buildProblemSection();
    buildOverviewSection();
    buildChartSection();
    buildRecordsSection();
    buildClearSection();
    // Comes last because render() touches widgets from all six builders.
    rendering_.start();
}

// Once this destructor has finished, a hide event sent by the base class no longer reaches this
// class's hideEvent(), so the pass is cancelled here as well. The members go in reverse order of
// declaration: rendering_ first, before the rows and the store that render() reads.
StatisticsSettingsView::~StatisticsSettingsView() {
    refresh_.cancel();
}

QString StatisticsSettingsView::durationText(double seconds) {
    return DurationText::hoursAndMinutes(seconds);
}

// Several outcomes share a symbol: both battery outcomes show the battery, and interrupted and
// failed show the exclamation mark. The last group has no symbol of its own and leaves the switch
// for the common "stop.circle"; with no default label, a value that matches no case ends there
// too.
std::string StatisticsSettingsView::outcomeSymbol(Outcome outcome) {
    switch (outcome.value()) {
        case Outcome::running:
            return "clock";
        case Outcome::suspended:
            return "moon";
        case Outcome::expired:
            return "checkmark.circle";
        case Outcome::battery:
        case Outcome::lowBattery:
            return "battery.25percent";
        case Outcome::interrupted:
        case Outcome::failed:
            return "exclamationmark.circle";
        case Outcome::manual:
        case Outcome::thermal:
        case Outcome::quit:
        case Outcome::replaced:
        case Outcome::recordingOff:
            break;
    }
    return "stop.circle";
}

void StatisticsSettingsView::buildRecordingSection() {
    platform::FormSection* section = scrollArea_->form()->addSection();
    recordingSwitch_ = new platform::Switch(platform::localizedText("Record usage statistics"));
    recordingSwitch_->setObjectName(QStringLiteral("recordingSwitch"));
    section->addRow(recordingSwitch_);
    // showValue() in render() sets the switch from the store; this connection is the way back,
    // from a click to the store.
    connect(recordingSwitch_, &platform::Switch::clicked, this, [this](bool on) { recordingSwitched(on); });

    recordingOff_ = new QWidget();
    recordingOff_->setObjectName(QStringLiteral("recordingOffLabel"));
    auto* line = new QHBoxLayout(recordingOff_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    const QFont callout = TextStyle::callout();
    // The symbol is as high as a line of the callout font, so it matches the text beside it when
    // the font size differs.
    line->addWidget(symbolLabel("pause.circle", QFontMetrics(callout).height(), recordingOff_));
    QLabel* offText = secondaryLabel(platform::localizedText("Recording is off. Existing history is kept."),
                                     callout, recordingOff_);
    offText->setWordWrap(true);
    line->addWidget(offText, 1);
    // The name goes on the row as a whole, since the symbol beside the text has none of its own.
    recordingOff_->setAccessibleName(offText->text());
    section->addRow(recordingOff_);
    section->setFooter(platform::localizedText(
        "Usage history stays on this Mac. You can turn recording off or clear all data at any time."));
}

// The section is built once, with an empty label. render() shows it only while the store reports a
// problem and sets the text then.
void StatisticsSettingsView::buildProblemSection() {
    problemSection_ = scrollArea_->form()->addSection();
    problemSection_->setObjectName(QStringLiteral("problemSection"));
    problemLabel_ = secondaryLabel(QString(), font(), problemSection_);
    problemLabel_->setObjectName(QStringLiteral("problemLabel"));
    problemLabel_->setWordWrap(true);
    problemSection_->addRow(problemLabel_);
}

// Returns the tile without a parent, to be adopted by the layout it is added to, and hands its
// value label out through `value` for render() to fill.
QWidget* StatisticsSettingsView::buildTile(const QString& title, const char* valueName, FittedLabel*& value) {
    auto* tile = new QWidget();
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(8, 0, 8, 0);
    column->setSpacing(6);
    column->addWidget(secondaryLabel(title, TextStyle::caption(), tile));
    value = new FittedLabel(0.7, tile);
    value->setObjectName(QString::fromLatin1(valueName));
    // Digits of equal width keep the number from shifting sideways when a refresh changes it. The
    // font has to be set before the minimum height below is measured from it.
    value->setFont(TextStyle::monospacedDigits(TextStyle::weighted(TextStyle::title3(), QFont::DemiBold)));
    // Ignored makes the layout disregard the text's own width, so a long total cannot widen its
    // tile at the cost of the other two. The minimum height keeps one line of room even while the
    // label is empty.
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    value->setMinimumHeight(QFontMetrics(value->font()).height());
    column->addWidget(value);
    column->addStretch(1);
    return tile;
}

void StatisticsSettingsView::buildOverviewSection() {
    platform::FormSection* section = scrollArea_->form()->addSection(platform::localizedText("Overview"));
    auto* row = new QWidget();
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    line->setSpacing(0);
    // A widget can have only one place in a layout, so each call makes a new rule, owned by the
    // row.
    auto divider = [row] {
        auto* rule = new QFrame(row);
        rule->setFrameShape(QFrame::VLine);
        rule->setFrameShadow(QFrame::Plain);
        rule->setForegroundRole(QPalette::Mid);
        return rule;
    };
    todayTile_ = buildTile(platform::localizedText("Today"), "todayValue", todayValue_);
    totalTimeTile_ = buildTile(platform::localizedText("Total time"), "totalTimeValue", totalTimeValue_);
    sessionsTile_ = buildTile(platform::localizedText("Sessions"), "sessionsValue", sessionsValue_);
    line->addWidget(todayTile_, 1);
    line->addWidget(divider());
    line->addWidget(totalTimeTile_, 1);
    line->addWidget(divider());
    line->addWidget(sessionsTile_, 1);
    section->addRow(row);
}

void StatisticsSettingsView::buildChartSection() {
    platform::FormSection* section = scrollArea_->form()->addSection(platform::localizedText("Last 7 days"));
    // Created once and kept: render() passes new days to this same chart through setDays() rather
    // than replacing it. The calendar given here is the one that also formats the records' start
    // times.
    chart_ = new UsageStatisticsChart(statistics_->lastSevenDays(), calendar_);
    chart_->setObjectName(QStringLiteral("statisticsChart"));
    section->addRow(chart_);
}

void StatisticsSettingsView::buildRecordsSection() {
    recordsSection_ = scrollArea_->form()->addSection(platform::localizedText("Recent sessions"));
    emptyState_ = new QWidget();
    emptyState_->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(emptyState_);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(8);
    QLabel* symbol =
        symbolLabel("clock.arrow.circlepath", QFontMetrics(TextStyle::title2()).height(), emptyState_);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = new QLabel(platform::localizedText("No usage history yet"), emptyState_);
    title->setFont(TextStyle::weighted(TextStyle::callout(), QFont::Medium));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel* hint =
        secondaryLabel(platform::localizedText("Your sessions will appear here when recording is enabled."),
                       TextStyle::caption(), emptyState_);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    // Must be the first row of the section: renderRecords() counts on it holding position 0 and
    // inserts the record rows from position 1, which pushes the button added below further down.
    recordsSection_->addRow(emptyState_);

    showMoreButton_ = new QPushButton(platform::localizedText("Show more records"));
    showMoreButton_->setObjectName(QStringLiteral("showMoreRecordsButton"));
    showMoreButton_->setFlat(true);
    showMoreButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    TextStyle::setTextColor(showMoreButton_, palette().color(QPalette::Link));
    connect(showMoreButton_, &QPushButton::clicked, this, [this] {
        // The flag is a plain member that the tracking cannot observe, so the rendering has to be
        // asked for. It stays set, and the button hidden, until the statistics are cleared.
        showsAllRecords_ = true;
        rendering_.renderNow();
    });
    recordsSection_->addRow(showMoreButton_);
}

void StatisticsSettingsView::buildClearSection() {
    platform::FormSection* section = scrollArea_->form()->addSection();
    clearButton_ = new QPushButton(platform::localizedText("Clear All Statistics…"));
    clearButton_->setObjectName(QStringLiteral("clearStatisticsButton"));
    clearButton_->setFlat(true);
    clearButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    TextStyle::setTextColor(clearButton_, TextStyle::destructiveColor());
    connect(clearButton_, &QPushButton::clicked, this, [this] { confirmClear(); });
    section->addRow(clearButton_);
    section->setFooter(platform::localizedText(
        "Session history is kept for up to 90 days. Lifetime totals are retained until cleared."));
}

// Builds the widgets of one row without any record data: the caller sets the id and
// updateRecordRow() the texts and the symbol. `label` is the row's heading with symbol, start,
// outcome and duration; the group's content holds the session type and the end reason. The
// pointers in the returned struct are not owning, and deleting the group ends their use.
StatisticsSettingsView::RecordRow StatisticsSettingsView::makeRecordRow() {
    RecordRow row;
    auto* label = new QWidget();
    auto* line = new QHBoxLayout(label);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(10);
    const QFont callout = TextStyle::callout();
    row.symbol = new QLabel(label);
    row.symbol->setObjectName(QStringLiteral("recordSymbol"));
    row.symbol->setFixedSize(kSymbolPoints, kSymbolPoints);
    line->addWidget(row.symbol, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    row.start = new QLabel(label);
    row.start->setObjectName(QStringLiteral("recordStart"));
    row.start->setFont(callout);
    texts->addWidget(row.start);
    row.outcome = secondaryLabel(QString(), TextStyle::caption(), label);
    row.outcome->setObjectName(QStringLiteral("recordOutcome"));
    texts->addWidget(row.outcome);
    line->addLayout(texts);
    line->addStretch(1);
    row.duration = secondaryLabel(QString(), TextStyle::monospacedDigits(callout), label);
    row.duration->setObjectName(QStringLiteral("recordDuration"));
    line->addWidget(row.duration, 0, Qt::AlignVCenter);

    row.group = new platform::DisclosureGroup(label);
    row.group->setObjectName(QStringLiteral("recordRow"));
    row.group->setFont(callout);
    row.group->contentLayout()->addWidget(
        labeledValue(platform::localizedText("Session type"), row.sessionType, row.group->content()));
    row.group->contentLayout()->addWidget(
        labeledValue(platform::localizedText("End reason"), row.endReason, row.group->content()));
    row.sessionType->setObjectName(QStringLiteral("recordSessionType"));
    row.endReason->setObjectName(QStringLiteral("recordEndReason"));
    return row;
}

// Runs for each shown row at each rendering, for new and kept rows alike, and changes only what
// the labels show, so whether the group is open is left alone.
void StatisticsSettingsView::updateRecordRow(RecordRow& row, const UsageRecord& record) {
    const std::string symbol = outcomeSymbol(record.outcome);
    // The image is applied again only when its name differs. A row whose session goes from running
    // to expired changes from "clock" to "checkmark.circle"; one that is still running keeps its
    // image through every refresh.
    if (SymbolImage::nameOf(*row.symbol) != symbol)
        SymbolImage::apply(*row.symbol, symbol, kSymbolPoints, TextStyle::secondaryColor(row.symbol));
    const QLocale locale = this->locale();
    const QString pattern = platform::DateText::monthDayFormat(locale) + QStringLiteral(", ") +
                            platform::DateText::shortTimeFormat(locale);
    row.start->setText(platform::DateText::format(record.startedAt, calendar_, locale, pattern));
    row.outcome->setText(QString::fromStdString(record.outcome.outcomeTitle()));
    row.duration->setText(durationText(record.seconds));
    row.sessionType->setText(QString::fromStdString(record.recordTitle()));
    row.endReason->setText(QString::fromStdString(record.outcome.outcomeTitle()));
    // Put together from the labels' texts, so it has to follow the setText() calls above; earlier
    // it would read out the previous values.
    row.group->setAccessibleTitle(row.start->text() + QStringLiteral(", ") + row.outcome->text() +
                                  QStringLiteral(", ") + row.duration->text());
}

// Reads the store afresh each time and keeps no copy. It runs under the render tracking, so it
// must not write to the store: a write here would be a change that calls for another rendering.
void StatisticsSettingsView::render() {
    const bool enabled = statistics_->isEnabled();
    recordingSwitch_->showValue(enabled);
    recordingOff_->setVisible(!enabled);

    const auto& problem = statistics_->problem();
    problemSection_->setVisible(problem.has_value());
    // The old text may stay in the label when the problem is gone, because the section around it
    // is hidden.
    if (problem)
        problemLabel_->setText(QString::fromStdString(*problem));

    const UsageStatisticsSnapshot& snapshot = statistics_->snapshot();
    todayValue_->setText(durationText(statistics_->todaySeconds()));
    totalTimeValue_->setText(durationText(snapshot.totalSeconds));
    sessionsValue_->setText(QLocale().toString(static_cast<qlonglong>(snapshot.totalSessions)));
    // Each tile reads as one element: its title and its value.
    todayTile_->setAccessibleName(platform::localizedText("Today") + QStringLiteral(", ") +
                                  todayValue_->text());
    totalTimeTile_->setAccessibleName(platform::localizedText("Total time") + QStringLiteral(", ") +
                                      totalTimeValue_->text());
    sessionsTile_->setAccessibleName(platform::localizedText("Sessions") + QStringLiteral(", ") +
                                     sessionsValue_->text());

    chart_->setDays(statistics_->lastSevenDays());
    renderRecords(snapshot.records);
    // While the file is unreadable, clearing is the way out, whatever the totals say.
    clearButton_->setEnabled(statistics_->unreadable() || snapshot.totalSessions > 0);
}

// Brings rows_ and the section's layout in line with the records to show: drops rows that fell
// out, creates missing ones, updates all and corrects their positions. With three rows A, B, C and
// a new record N in front while collapsed, N, A, B are shown: C's row is deleted, N's is created
// and inserted at position 1, and A and B, moved along to 2 and 3, are not touched in the layout.
void StatisticsSettingsView::renderRecords(const std::vector<UsageRecord>& records) {
    std::size_t shown = records.size();
    // With exactly three records nothing is cut; with four, the first three are shown.
    if (!showsAllRecords_ && records.size() > kCollapsedRecords)
        shown = kCollapsedRecords;

    // Rows of records no longer shown go; the others stay, so an opened row stays open.
    auto isShown = [&](const RecordRow& row) {
        return std::any_of(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(shown),
                           [&](const UsageRecord& record) { return record.id == row.id; });
    };
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (isShown(*it)) {
            ++it;
        } else {
            // Deleting the group also takes it out of the layout. The struct is erased right
            // after, so no dangling pointers remain in rows_.
            delete it->group;
            it = rows_.erase(it);
        }
    }

    QBoxLayout* layout = recordsSection_->panel()->rowLayout();
    // The empty state comes first, the rows follow it in the records' order.
    for (std::size_t i = 0; i < shown; ++i) {
        const UsageRecord& record = records[i];
        auto found = std::find_if(rows_.begin(), rows_.end(),
                                  [&](const RecordRow& row) { return row.id == record.id; });
        if (found == rows_.end()) {
            // New rows go to the end of rows_, whose order therefore need not be the order on
            // screen; only the layout holds that. push_back() may move the elements, so `found` is
            // taken again afterwards.
            rows_.push_back(makeRecordRow());
            rows_.back().id = record.id;
            rows_.back().group->setProperty("recordId", QString::fromStdString(record.id.toString()));
            found = rows_.end() - 1;
        }
        updateRecordRow(*found, record);
        // Position 0 belongs to the empty state, so record 0 goes to 1 and record 2 to 3.
        const int position = static_cast<int>(i) + 1;
        if (layout->indexOf(found->group) != position) {
            // A new row has index -1 and is simply inserted. A row that is elsewhere is taken out
            // first, so that it has a single entry and `position` counts without the old one.
            layout->removeWidget(found->group);
            layout->insertWidget(position, found->group);
        }
        // Qt hides a widget when its parent changes, so a row inserted into a visible section
        // needs an explicit show.
        found->group->show();
    }
    emptyState_->setVisible(records.empty());
    showMoreButton_->setVisible(!records.empty() && !showsAllRecords_);
}

// If the store's value stays as it was, the tracking has no change to react to, and the switch
// would keep the state the click gave it; hence the direct rendering.
void StatisticsSettingsView::recordingSwitched(bool on) {
    statistics_->setEnabled(on);
    // A checkable button flips itself; it shows what the store holds now.
    rendering_.renderNow();
}

// Asks before clearing. The choice is an index into alert.buttons, so 0 is Cancel and 1 is the
// clearing; reordering the buttons means changing the default, the escape button and the
// comparison below with them.
void StatisticsSettingsView::confirmClear() {
    confirmsClear_ = true;
    platform::Alert alert;
    alert.message = localized("Clear all statistics?");
    alert.informativeText = localized(
        "This removes all usage totals and session history. Recording preferences and your "
        "current keep-awake session are unchanged.");
    alert.buttons = {localized("Cancel"), localized("Clear All Data")};
    // Return and Escape both keep the data: only a deliberate click clears it.
    alert.defaultButton = 0;
    alert.escapeButton = 0;
    alert.icon = platform::Alert::Icon::warning;
    // The tab can be destroyed while the modal alert is up. After runModal() no member may be
    // touched until this pointer has been checked.
    QPointer<StatisticsSettingsView> alive(this);
    const std::size_t choice = alerts_.runModal(alert);
    if (!alive)
        return;
    confirmsClear_ = false;
    if (choice == 1) {
        statistics_->clearAll();
        // New history starts with a collapsed list again. This has to precede the rendering, which
        // reads the flag.
        showsAllRecords_ = false;
    }
    rendering_.renderNow();
}

// Qt can send a show event without a hide event handled here in between, so a pass that is still
// running is kept; a second one would account and render twice per interval.
void StatisticsSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!refresh_ || refresh_.isDone())
        refresh_ = runtime::spawn(executor_, refreshLoop(QPointer<StatisticsSettingsView>(this)));
}

void StatisticsSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The member is emptied before the cancelling, so the next show event finds no pass and starts
    // a new one, even if the old one has yet to wind down.
    std::exchange(refresh_, {}).cancel();
}

// Static, with the view passed as a QPointer: the coroutine's frame keeps its own copy and can
// outlive the tab without holding a raw `this`.
runtime::Task<void> StatisticsSettingsView::refreshLoop(QPointer<StatisticsSettingsView> view) {
    try {
        while (!runtime::isCancelled()) {
            // Looked up anew in each pass and not used after the sleep, during which the tab may
            // be destroyed.
            StatisticsSettingsView* tab = view.data();
            if (tab == nullptr)
                co_return;
            // Accounts the running session first, so the rendering below already includes the time
            // since the last pass. The first pass does this before any sleep, so a newly shown tab
            // does not wait five seconds for current totals.
            tab->statistics_->flushSegment();
            // Also without a change of the store: a new day moves "Today" and the chart.
            tab->rendering_.renderNow();
            // Cancelling during the sleep ends it with a CancellationError, caught below as the
            // normal end of the loop; the loop condition covers a cancellation noticed between
            // sleeps.
            co_await runtime::sleepFor(kRefreshInterval);
        }
    } catch (const runtime::CancellationError&) {
    }
}

}  // namespace zavrino
