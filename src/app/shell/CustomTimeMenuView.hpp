#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/shell/CustomTimeDraft.hpp"
#include "runtime/Date.hpp"
#include "runtime/Executor.hpp"
#include "runtime/Subscription.hpp"

class QAbstractButton;
class QButtonGroup;
class QCalendarWidget;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QTimeEdit;

namespace zavrino {

class CustomTimeStepper;

/// The content of the custom-time window: a countdown in hours and minutes or an end date and time,
/// the end a session would have, and the buttons that start it or close the window.
///
/// The controls read and write the draft's fields directly and follow changes the host makes to the
/// draft (`replacesSession`, `submissionMessage`). The view never starts a session: the primary button
/// asks the host through `submit` (true when the session now runs) and then closes through `dismiss`;
/// a refusal leaves the window open with the message the host put into the draft. `resize` asks the
/// host to fit the window to the view's size hint; the view asks for it whenever the mode or the
/// submission message changes, never when it is first shown.
///
/// While shown, the view is re-evaluated every second on the executor with the time `now` gives: the
/// summary and whether the primary button is enabled follow the resolved end of the latest tick.
///
/// Child widgets carry object names for the host and tests: "modeControl" with "countdownSegment" and
/// "endTimeSegment"; "countdownForm" with "hoursField", "hoursStepper", "minutesField",
/// "minutesStepper"; "endTimeForm" with "endDateCalendar" and "endTimeField"; "summaryLabel",
/// "divider", "submissionMessageLabel", "cancelButton" and "primaryButton".
///
/// Main thread only. The draft and the executor must outlive the view.
class CustomTimeMenuView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 330;
    static constexpr int kPadding = 24;
    static constexpr int kSpacing = 20;
    static constexpr double kTickSeconds = 1.0;
    static constexpr int kMaximumHours = 999;
    static constexpr int kMaximumMinutes = 59;

    CustomTimeMenuView(CustomTimeDraft& draft, runtime::Executor& executor, std::function<Date()> now,
                       std::function<bool()> submit, std::function<void()> resize,
                       std::function<void()> dismiss, QWidget* parent = nullptr);
    ~CustomTimeMenuView() override;
    CustomTimeMenuView(const CustomTimeMenuView&) = delete;
    CustomTimeMenuView& operator=(const CustomTimeMenuView&) = delete;

    /// 330 wide; as high as the content of the current mode needs.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    /// "Ends at " and `end` in the locale's abbreviated date and short time.
    static QString endsAtText(Date end, const QLocale& locale);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void buildModeControl();
    QAbstractButton* buildSegment(const QString& title, const QString& name, CustomTimeDraft::Mode mode,
                                  QWidget* control, QButtonGroup* group);
    void buildCountdownForm();
    QLayout* buildCountdownColumn(const QString& title, const QString& name, int upper, QLineEdit*& field,
                                  CustomTimeStepper*& stepper, int (CustomTimeDraft::*read)() const,
                                  void (CustomTimeDraft::*write)(int));
    void buildEndTimeForm();
    void buildButtonRow();

    /// Follows the draft: brings every control in line with it, and on later changes clamps the
    /// countdown and requests the resizes.
    void track();
    void draftChanged();
    void render();
    void renderSummary();
    void tick();
    void stopTicking();

    void commitField(QLineEdit* field, int upper, int (CustomTimeDraft::*read)() const,
                     void (CustomTimeDraft::*write)(int));
    void takeCalendarDate();
    void takeTimeOfDay();
    void primaryAction();

    CustomTimeDraft& draft_;
    runtime::Executor& executor_;
    std::function<Date()> now_;
    std::function<bool()> submit_;
    std::function<void()> resize_;
    std::function<void()> dismiss_;

    QAbstractButton* countdownSegment_ = nullptr;
    QAbstractButton* endTimeSegment_ = nullptr;
    QWidget* countdownForm_ = nullptr;
    QLineEdit* hoursField_ = nullptr;
    CustomTimeStepper* hoursStepper_ = nullptr;
    QLineEdit* minutesField_ = nullptr;
    CustomTimeStepper* minutesStepper_ = nullptr;
    QWidget* endTimeForm_ = nullptr;
    QCalendarWidget* calendar_ = nullptr;
    QTimeEdit* timeField_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* primaryButton_ = nullptr;

    runtime::Subscription tracking_;
    std::optional<runtime::TimerId> tickTimer_;
    Date tickDate_;
    // What the view last saw of the draft, to tell real changes apart from the first showing.
    CustomTimeDraft::Mode seenMode_;
    int seenHours_;
    int seenMinutes_;
    std::optional<std::string> seenMessage_;
};

}  // namespace zavrino
