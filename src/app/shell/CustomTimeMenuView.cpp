/*
 * Builds the custom-time controls and keeps them and the draft in step. Input from the controls is
 * written into the draft; a change there reaches draftChanged, which clamps the countdown, renders
 * again through track and asks for a resize where the height may differ. Apart from that, a
 * repeating tick runs while the view is shown and refreshes the summary and the primary button
 * against tickDate_. The constructor has to build all the controls before it calls track, because
 * render uses them.
 */
#include "app/shell/CustomTimeMenuView.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCalendarWidget>
#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app/shell/CustomTimeStepper.hpp"
#include "foundation/Localized.hpp"
#include "platform/qt/DateText.hpp"
#include "platform/qt/TextStyle.hpp"
#include "runtime/Numeric.hpp"
#include "runtime/ObservationTracking.hpp"

namespace zavrino {

namespace {

using Mode = CustomTimeDraft::Mode;

QString text(std::string_view english, std::string_view comment = {}) {
    return QString::fromStdString(localized(english, comment));
}

using platform::DateText;
using platform::TextStyle;

// Large digits of one width, so the number does not jump about while it changes.
QFont numberFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF is -1 for a font sized in pixels, and then a plain 17 points is used. Otherwise
    // the size scales with the application font: 13 points give 17, 26 give 34.
    font.setPointSizeF(QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() * 17.0 / 13.0
                                                             : 17.0);
    return font;
}

const QColor kFailureRed = TextStyle::destructiveColor();

QDateTime localDateTime(Date date) {
    // The result is in local time. Floor rounds toward the earlier millisecond before 1970 as
    // well: -0.0005 s becomes -1 ms, not 0.
    return QDateTime::fromMSecsSinceEpoch(
        runtime::clampedWhole<qint64>(std::floor(date.unixSeconds() * 1000.0)));
}

QLocale numberLocale() {
    QLocale locale;
    // Affects only how numbers are written: 1000 and not 1,000 in an English locale. Whether typed
    // separators are accepted is a different option.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale;
}

/// A whole number typed in the locale's format. A number beyond what 64 bits hold answers the
/// extreme of its sign, so that it clamps like any other out-of-range entry; anything else that
/// is not a whole number answers none.
std::optional<long long> parseWholeNumber(const QString& typed) {
    QLocale locale = numberLocale();
    QString trimmed = typed.trimmed();
    bool ok = false;
    long long value = locale.toLongLong(trimmed, &ok);
    if (ok)
        return value;
    // The integer parse fails for a number that is too large just as it does for letters, so a
    // second parse as a double tells the two apart. 99999999999999999999 reads as about 1e20, a
    // whole number, and goes on to the range checks; 1.5 and abc answer none.
    double approximate = locale.toDouble(trimmed, &ok);
    if (!ok || std::isnan(approximate) || std::trunc(approximate) != approximate)
        return std::nullopt;
    // As a double the largest 64-bit integer rounds up to 2^63, which no longer fits, so the
    // comparison has to include equality.
    if (approximate >= static_cast<double>(std::numeric_limits<long long>::max()))
        return std::numeric_limits<long long>::max();
    if (approximate <= static_cast<double>(std::numeric_limits<long long>::min()))
        return std::numeric_limits<long long>::min();
    // Reached by whole numbers in a form the integer parse refuses, such as 1e3.
    return std::nullopt;
}

// Clamps in 64 bits before narrowing. The other way round, 4294967297 would wrap to 1 instead of
// giving the upper bound.
int clampToRange(long long value, int upper) {
    return static_cast<int>(std::clamp<long long>(value, 0, upper));
}

QLabel* columnTitle(const QString& title, QWidget* parent) {
    auto* label = new QLabel(title, parent);
    label->setFont(TextStyle::caption());
    TextStyle::setSecondary(label);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLineEdit* numberField(const QString& name, const QString& accessibleName, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setAccessibleName(accessibleName);
    field->setAlignment(Qt::AlignCenter);
    field->setFont(numberFont());
    field->setFixedWidth(64);
    return field;
}

}  // namespace

// The seen values start equal to the draft, so the first render counts as no change: nothing is
// clamped and no resize is requested. tickDate_ calls the member now_, because the parameter has
// already been moved from, and gives the summary a time before the first tick.
CustomTimeMenuView::CustomTimeMenuView(CustomTimeDraft& draft, runtime::Executor& executor,
                                       std::function<Date()> now, std::function<bool()> submit,
                                       std::function<void()> resize, std::function<void()> dismiss,
                                       QWidget* parent)
    : QWidget(parent),
      draft_(draft),
      executor_(executor),
      now_(std::move(now)),
      submit_(std::move(submit)),
      resize_(std::move(resize)),
      dismiss_(std::move(dismiss)),
      tickDate_(now_()),
      seenMode_(draft.mode()),
      seenHours_(draft.hours()),
      seenMinutes_(draft.minutes()),
      seenMessage_(draft.submissionMessage()) {
    setObjectName(QStringLiteral("customTimeMenuView"));
    setFixedWidth(kWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(kSpacing);

    // Each of these appends its widget to layout(), so the layout must be installed first and the
    // order of the calls is the order on screen.
    buildModeControl();
    buildCountdownForm();
    buildEndTimeForm();

    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("summaryLabel"));
    summary_->setFont(TextStyle::callout());
    summary_->setAlignment(Qt::AlignCenter);
    summary_->setMinimumHeight(30);
    summary_->setWordWrap(true);
    layout->addWidget(summary_);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("submissionMessageLabel"));
    message_->setFont(TextStyle::caption());
    message_->setWordWrap(true);
    TextStyle::setTextColor(message_, kFailureRed);
    message_->hide();
    layout->addWidget(message_);

    buildButtonRow();

    // Escape cancels wherever the focus is in the window, also inside the fields.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { dismiss_(); });

    track();
}

CustomTimeMenuView::~CustomTimeMenuView() {
    // The timer and the tracking both hold callbacks that use this object, so they are ended while
    // its members still exist.
    stopTicking();
    tracking_.cancel();
    // The children go after this object's own members; nothing they signal on the way may reach it.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void CustomTimeMenuView::buildModeControl() {
    auto* control = new QWidget(this);
    control->setObjectName(QStringLiteral("modeControl"));
    control->setAccessibleName(text("Time selection"));
    auto* row = new QHBoxLayout(control);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* group = new QButtonGroup(control);
    group->setExclusive(true);
    countdownSegment_ =
        buildSegment(text("Countdown"), QStringLiteral("countdownSegment"), Mode::countdown, control, group);
    endTimeSegment_ =
        buildSegment(text("End Time"), QStringLiteral("endTimeSegment"), Mode::endTime, control, group);
    layout()->addWidget(control);
}

QAbstractButton* CustomTimeMenuView::buildSegment(const QString& title, const QString& name, Mode mode,
                                                  QWidget* control, QButtonGroup* group) {
    auto* button = new QPushButton(title, control);
    button->setObjectName(name);
    button->setCheckable(true);
    // In a dialog, Return can click an auto-default button, which would switch the mode while a
    // number is being entered.
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    group->addButton(button);
    control->layout()->addWidget(button);
    // clicked comes from the user and not from setChecked, so render can set the segments without
    // writing the mode back.
    connect(button, &QPushButton::clicked, this, [this, mode] { draft_.setMode(mode); });
    return button;
}

void CustomTimeMenuView::buildCountdownForm() {
    countdownForm_ = new QWidget(this);
    countdownForm_->setObjectName(QStringLiteral("countdownForm"));
    auto* row = new QHBoxLayout(countdownForm_);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(24);
    row->addStretch();

    row->addLayout(buildCountdownColumn(text("Hours"), QStringLiteral("hours"), kMaximumHours, hoursField_,
                                        hoursStepper_, &CustomTimeDraft::hours, &CustomTimeDraft::setHours));
    row->addLayout(buildCountdownColumn(text("Minutes"), QStringLiteral("minutes"), kMaximumMinutes,
                                        minutesField_, minutesStepper_, &CustomTimeDraft::minutes,
                                        &CustomTimeDraft::setMinutes));
    row->addStretch();
    layout()->addWidget(countdownForm_);
}

// Builds the title, field and stepper for one countdown value. `read` and `write` select the
// draft's hours or minutes, so both columns share this code, and `field` and `stepper` are the
// view's own members, filled in here for render to use. The widgets belong to countdownForm_,
// which must exist already; the returned layout has no parent until the caller adds it to the row.
QLayout* CustomTimeMenuView::buildCountdownColumn(const QString& title, const QString& name, int upper,
                                                  QLineEdit*& field, CustomTimeStepper*& stepper,
                                                  int (CustomTimeDraft::*read)() const,
                                                  void (CustomTimeDraft::*write)(int)) {
    auto* stack = new QVBoxLayout;
    stack->setSpacing(8);
    stack->addWidget(columnTitle(title, countdownForm_), 0, Qt::AlignHCenter);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(6);
    field = numberField(name + QStringLiteral("Field"), title, countdownForm_);
    stepper = new CustomTimeStepper(0, upper, countdownForm_);
    stepper->setObjectName(name + QStringLiteral("Stepper"));
    stepper->setAccessibleName(title);
    controls->addWidget(field);
    controls->addWidget(stepper);
    stack->addLayout(controls);

    QLineEdit* edited = field;
    // editingFinished comes on Return or when the focus leaves, so an entry is clamped as a whole
    // and not after each digit.
    connect(field, &QLineEdit::editingFinished, this,
            [this, edited, upper, read, write] { commitField(edited, upper, read, write); });
    // Writes only to the draft; the field beside the stepper follows when the change is rendered.
    stepper->onStep = [draft = &draft_, write](int value) { (draft->*write)(value); };
    return stack;
}

void CustomTimeMenuView::buildEndTimeForm() {
    endTimeForm_ = new QWidget(this);
    endTimeForm_->setObjectName(QStringLiteral("endTimeForm"));
    auto* stack = new QVBoxLayout(endTimeForm_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);

    // No lower bound on either control: a past date or time can be chosen (the summary says so).
    calendar_ = new QCalendarWidget(endTimeForm_);
    calendar_->setObjectName(QStringLiteral("endDateCalendar"));
    calendar_->setAccessibleName(text("Date"));
    calendar_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    stack->addWidget(calendar_, 0, Qt::AlignHCenter);

    timeField_ = new QTimeEdit(endTimeForm_);
    timeField_->setObjectName(QStringLiteral("endTimeField"));
    timeField_->setAccessibleName(text("Time"));
    timeField_->setDisplayFormat(DateText::shortTimeFormat(QLocale()));
    timeField_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    stack->addWidget(timeField_, 0, Qt::AlignHCenter);

    connect(calendar_, &QCalendarWidget::selectionChanged, this, [this] { takeCalendarDate(); });
    connect(timeField_, &QTimeEdit::timeChanged, this, [this] { takeTimeOfDay(); });
    layout()->addWidget(endTimeForm_);
}

void CustomTimeMenuView::buildButtonRow() {
    auto* row = new QHBoxLayout;
    cancelButton_ = new QPushButton(text("Cancel"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setAutoDefault(false);
    row->addWidget(cancelButton_);
    row->addStretch();
    // Prominent, but no key starts a session: Return must not start one by accident.
    primaryButton_ = new QPushButton(this);
    primaryButton_->setObjectName(QStringLiteral("primaryButton"));
    primaryButton_->setAutoDefault(false);
    primaryButton_->setDefault(false);
    QFont bold = primaryButton_->font();
    bold.setBold(true);
    primaryButton_->setFont(bold);
    QPalette prominent = primaryButton_->palette();
    // The Disabled colours are left as they are, so the button stops standing out when
    // renderSummary disables it.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        prominent.setColor(group, QPalette::Button, prominent.color(group, QPalette::Highlight));
        prominent.setColor(group, QPalette::ButtonText, prominent.color(group, QPalette::HighlightedText));
    }
    primaryButton_->setPalette(prominent);
    row->addWidget(primaryButton_);
    // layout() returns a plain QLayout, which has no addLayout; the cast relies on the constructor
    // having installed a QVBoxLayout.
    static_cast<QVBoxLayout*>(layout())->addLayout(row);

    connect(cancelButton_, &QPushButton::clicked, this, [this] { dismiss_(); });
    connect(primaryButton_, &QPushButton::clicked, this, [this] { primaryAction(); });
}

QSize CustomTimeMenuView::sizeHint() const {
    QLayout* content = layout();
    // Labels with word wrap need more height the narrower they are, so the height is asked for at
    // the fixed width. Hidden widgets take no room in the layout, which is why the result depends
    // on the mode and on whether a message is shown.
    int height = content->hasHeightForWidth() ? content->totalHeightForWidth(kWidth)
                                              : content->totalSizeHint().height();
    return {kWidth, height};
}

QString CustomTimeMenuView::endsAtText(Date end, const QLocale& locale) {
    QDateTime local = localDateTime(end);
    QString formatted = locale.toString(local, DateText::abbreviatedDateFormat(locale)) +
                        QStringLiteral(", ") + locale.toString(local, DateText::shortTimeFormat(locale));
    return QString::fromStdString(
        localizedFormat("Ends at %@", "The end of the custom session", formatted.toStdString()));
}

void CustomTimeMenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event can come again without tick having stopped. Since each tick schedules the next,
    // a second start would leave two chains running, with only the newer one's id kept.
    if (!tickTimer_)
        tick();
}

void CustomTimeMenuView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopTicking();
}

void CustomTimeMenuView::track() {
    // The draft fields that render reads are the ones watched. Every change leads back here
    // through draftChanged, and the assignment replaces the old subscription with one for the
    // latest render.
    tracking_ = runtime::withObservationTracking([this] { render(); }, [this] { draftChanged(); });
}

void CustomTimeMenuView::draftChanged() {
    // A changed countdown value is written back within its range; a value the draft held when the
    // view was built is left as it was.
    if (draft_.hours() != seenHours_) {
        // Clamping comes before track, so render sees only the corrected value: 1200 hours become
        // 999, and 999 is what seenHours_ then remembers.
        draft_.setHours(clampToRange(draft_.hours(), kMaximumHours));
        seenHours_ = draft_.hours();
    }
    if (draft_.minutes() != seenMinutes_) {
        draft_.setMinutes(clampToRange(draft_.minutes(), kMaximumMinutes));
        seenMinutes_ = draft_.minutes();
    }
    // Has to be worked out before the two seen values are overwritten. Another mode swaps the form
    // and another message can add or remove lines, so these are the changes that affect the
    // height.
    bool resizes = draft_.mode() != seenMode_ || draft_.submissionMessage() != seenMessage_;
    seenMode_ = draft_.mode();
    seenMessage_ = draft_.submissionMessage();
    // Renders before resize_ is called, so the size hint the host fits the window to already
    // reflects the new form and message.
    track();
    if (resizes)
        resize_();
}

void CustomTimeMenuView::render() {
    Mode mode = draft_.mode();
    // An exclusive group refuses to uncheck its checked button. When the mode turns to endTime
    // this call therefore does nothing, and checking the other segment on the next line is what
    // clears this one.
    countdownSegment_->setChecked(mode == Mode::countdown);
    endTimeSegment_->setChecked(mode == Mode::endTime);
    countdownForm_->setVisible(mode == Mode::countdown);
    endTimeForm_->setVisible(mode == Mode::endTime);

    QLocale numbers = numberLocale();
    int hours = draft_.hours();
    int minutes = draft_.minutes();
    // A field shows a new text only when its value changed, so that a half-typed entry survives
    // unrelated changes.
    auto show = [&](QLineEdit* field, int value) {
        QString shown = numbers.toString(value);
        // Compares with the number last shown and not with the text. With 52 shown and a lone 5
        // typed so far, a new submission message leaves the 5 alone. Before the first render the
        // property is unset and equals no number, so the field gets filled.
        if (field->property("shownValue") != QVariant(value)) {
            field->setText(shown);
            field->setProperty("shownValue", value);
        }
    };
    show(hoursField_, hours);
    show(minutesField_, minutes);
    hoursStepper_->setValue(hours);
    minutesStepper_->setValue(minutes);

    QDateTime end = localDateTime(draft_.endTime());
    {
        // Unlike clicked, selectionChanged also fires for changes made in code. Unblocked, it
        // would run takeCalendarDate and write to the draft in the middle of a render; the time
        // field below is blocked for the same reason.
        QSignalBlocker calendarBlocker(calendar_);
        if (calendar_->selectedDate() != end.date())
            calendar_->setSelectedDate(end.date());
    }
    {
        QSignalBlocker timeBlocker(timeField_);
        // Drops the seconds, which the field does not show: an end at 14:30:45 is compared and set
        // as 14:30:00, while the draft keeps its 45 seconds.
        QTime shownTime(end.time().hour(), end.time().minute());
        if (timeField_->time() != shownTime)
            timeField_->setTime(shownTime);
    }

    const auto& message = draft_.submissionMessage();
    message_->setText(message ? QString::fromStdString(*message) : QString());
    message_->setVisible(message.has_value());

    primaryButton_->setText(draft_.replacesSession() ? text("Apply") : text("Start"));
    renderSummary();
    // sizeHint depends on what was just shown or hidden, so a surrounding layout is told to ask
    // for it again.
    updateGeometry();
}

void CustomTimeMenuView::renderSummary() {
    // Measured from the last tick, so the text and the enabled button always agree. With a tick at
    // 14:00 a countdown of 52 minutes shows 14:52, and that end moves on with each tick.
    std::optional<Date> end = draft_.resolvedEnd(tickDate_);
    if (end) {
        summary_->setText(endsAtText(*end, QLocale()));
        // Set on every pass, because the label may still be red from an earlier one.
        TextStyle::setTextColor(summary_, TextStyle::secondaryColor(this));
    } else if (draft_.mode() == Mode::endTime) {
        summary_->setText(text("Choose a future date and time."));
        TextStyle::setTextColor(summary_, kFailureRed);
    } else {
        // In countdown mode there is no end only when the total is zero or less. The fields count
        // whole minutes, so one minute is the smallest entry that works.
        summary_->setText(text("Choose at least one minute."));
        TextStyle::setTextColor(summary_, kFailureRed);
    }
    primaryButton_->setEnabled(end.has_value());
}

// Runs at once when the view is shown, so a reopened window does not display an end based on an
// old time. The id is cleared first because that timer has already fired and must not be cancelled
// later.
void CustomTimeMenuView::tick() {
    tickTimer_.reset();
    tickDate_ = now_();
    // Called outside tracking, which loses nothing: render has already read the same draft fields
    // under it.
    renderSummary();
    // Counted from the end of this tick's work, so a late tick delays those after it and none are
    // made up.
    tickTimer_ = executor_.schedule(executor_.continuousNow() + kTickSeconds, [this] { tick(); });
}

// Does nothing when no timer is pending, so hiding the view and then destroying it may both call
// it. Clearing the id is what lets the next showEvent start ticking again.
void CustomTimeMenuView::stopTicking() {
    if (tickTimer_) {
        executor_.cancel(*tickTimer_);
        tickTimer_.reset();
    }
}

// Takes over a finished entry: with an upper bound of 59, 75 stores 59, -5 stores 0, and abc
// leaves the draft unchanged.
void CustomTimeMenuView::commitField(QLineEdit* field, int upper, int (CustomTimeDraft::*read)() const,
                                     void (CustomTimeDraft::*write)(int)) {
    if (std::optional<long long> typed = parseWholeNumber(field->text()))
        (draft_.*write)(clampToRange(*typed, upper));
    // The field shows the stored value again: the clamped one, or the old one after an entry that
    // was not a number.
    int value = (draft_.*read)();
    // Written here directly because render may not run. If the draft holds 999 and 1200 is typed,
    // storing 999 again notifies nobody, and the field would go on showing 1200.
    field->setText(numberLocale().toString(value));
    // Keeps render's record in line with the text, so a render caused by this entry does not set
    // it again.
    field->setProperty("shownValue", value);
}

void CustomTimeMenuView::takeCalendarDate() {
    QDateTime end = localDateTime(draft_.endTime());
    QDateTime chosen(calendar_->selectedDate(), end.time());
    // Moves the end by the elapsed time between the two local moments, so the time of day stays:
    // two ordinary days later adds 172800 s, and a day on which the clocks change counts 23 or 25
    // hours. Adding a difference also keeps any fraction below a millisecond.
    draft_.setEndTime(draft_.endTime().adding(static_cast<double>(end.msecsTo(chosen)) / 1000.0));
}

void CustomTimeMenuView::takeTimeOfDay() {
    // Only hours and minutes are shown; the seconds of the end stay as they were.
    QDateTime end = localDateTime(draft_.endTime());
    QTime time = timeField_->time();
    // With an end at 14:30:45 and 16:05 in the field this gives 16:05:45 on the same date, so 5700
    // s are added.
    QDateTime chosen(end.date(), QTime(time.hour(), time.minute(), end.time().second(), end.time().msec()));
    draft_.setEndTime(draft_.endTime().adding(static_cast<double>(end.msecsTo(chosen)) / 1000.0));
}

// The button's state can be a tick old: an end at 15:00:00.5 is still offered after a tick at
// 15:00:00.2, but a click at 15:00:00.8 does nothing, and the next tick disables the button.
void CustomTimeMenuView::primaryAction() {
    // The end may have passed since the last tick: check again with the time of the click.
    if (!draft_.resolvedEnd(now_()))
        return;
    // dismiss_ comes last, so the handler uses no member once the host has been told to close the
    // window.
    if (submit_())
        dismiss_();
}

}  // namespace zavrino
