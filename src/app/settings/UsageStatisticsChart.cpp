/*
 * Puts a one-line details row above the bar canvas and keeps both on one shared model. Pointer,
 * key and focus events change the model inside the canvas, whose callback then runs render() to
 * refresh the row. Changes that start here, from setDays() or the clear button, bypass that
 * callback, so they have to repaint the canvas and call render() themselves.
 */
#include "app/settings/UsageStatisticsChart.hpp"

#include <QHBoxLayout>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/settings/DurationText.hpp"
#include "app/settings/UsageChartCanvas.hpp"
#include "platform/qt/DateText.hpp"
#include "platform/qt/FittedLabel.hpp"
#include "platform/qt/LocalizedText.hpp"
#include "platform/qt/SymbolImage.hpp"
#include "platform/qt/TextStyle.hpp"

namespace zavrino {

namespace {

using platform::FittedLabel;
using platform::TextStyle;

// The spacer's least width while a day is shown, which keeps the duration apart from the date.
constexpr int kDetailsGap = 4;

}  // namespace

UsageStatisticsChart::UsageStatisticsChart(std::vector<UsageDay> days, platform::Calendar calendar,
                                           QWidget* parent)
    : QWidget(parent), model_(std::move(days), std::move(calendar)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, kTopPadding, 0, 0);
    column->setSpacing(kSpacing);
    // Needs the column layout already installed on this widget, since it adds the row through
    // layout(). Calling it before the canvas is added puts the row on top.
    buildDetailsRow();
    canvas_ = new UsageChartCanvas(
        model_, [this] { render(); }, this);
    column->addWidget(canvas_);
    // The first call decides which labels are visible; until then none of them has been hidden.
    render();
}

UsageStatisticsChart::~UsageStatisticsChart() {
    // model_ is destroyed after this body but before QWidget deletes its children, so a canvas
    // left to QWidget would hold a reference to a dead model. Deleting a child directly also takes
    // it off the parent's list, so it is not deleted twice.
    delete canvas_;
}

void UsageStatisticsChart::buildDetailsRow() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("detailsRow"));
    row->setFixedHeight(kDetailsHeight);
    detailsLayout_ = new QHBoxLayout(row);
    detailsLayout_->setContentsMargins(0, 0, 0, 0);
    detailsLayout_->setSpacing(8);

    const QFont caption = TextStyle::caption();
    auto makeLabel = [&](const char* name, const QFont& font, bool secondary) {
        auto* label = new FittedLabel(kDetailsMinimumScale, row);
        label->setObjectName(QString::fromLatin1(name));
        label->setFont(font);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        if (secondary)
            TextStyle::setSecondary(label);
        return label;
    };
    dayLabel_ = makeLabel("dayLabel", caption, true);
    durationLabel_ = makeLabel(
        "dayDurationLabel", TextStyle::monospacedDigits(TextStyle::weighted(caption, QFont::Medium)), false);
    promptLabel_ = makeLabel("promptLabel", caption, true);
    promptLabel_->setText(platform::localizedText("Hover or click a day to see details."));

    clearButton_ = new QToolButton(row);
    clearButton_->setObjectName(QStringLiteral("clearSelectionButton"));
    clearButton_->setAutoRaise(true);
    clearButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Reachable with Tab, but a click does not take the keyboard focus away from the canvas.
    clearButton_->setFocusPolicy(Qt::TabFocus);
    clearButton_->setText(platform::localizedText("Clear selection"));
    clearButton_->setToolTip(platform::localizedText("Clear selection"));
    clearButton_->setAccessibleName(platform::localizedText("Clear selection"));
    const int iconSide = QFontMetrics(caption).height();
    clearButton_->setIconSize(QSize(iconSide, iconSide));
    clearButton_->setFixedSize(kDetailsHeight, kDetailsHeight);
    clearButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    platform::SymbolImage::apply(*clearButton_, std::string("xmark.circle.fill"),
                                 TextStyle::secondaryColor(row));
    connect(clearButton_, &QToolButton::clicked, this, [this] {
        model_.clearButtonPressed();
        canvas_->update();
        render();
    });

    // Owned by the layout once added; the pointer is kept so that render() can resize it.
    spacer_ = new QSpacerItem(kDetailsGap, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    detailsLayout_->addWidget(promptLabel_);
    detailsLayout_->addWidget(dayLabel_);
    detailsLayout_->addItem(spacer_);
    detailsLayout_->addWidget(durationLabel_);
    detailsLayout_->addWidget(clearButton_);
    // The cast relies on the constructor having installed a QVBoxLayout.
    static_cast<QVBoxLayout*>(layout())->addWidget(row);
}

void UsageStatisticsChart::setDays(std::vector<UsageDay> days) {
    // The model comes first, because render() reads the active day from it.
    model_.setDays(std::move(days));
    canvas_->update();
    render();
}

// Shows either the prompt or the day with its duration, never both. The day's texts are set only
// while a day is active; otherwise the labels keep their old text but are hidden.
void UsageStatisticsChart::render() {
    const auto active = model_.activeDay();
    if (active) {
        const QLocale locale = this->locale();
        dayLabel_->setText(platform::DateText::format(active->id, model_.calendar(), locale,
                                                      platform::DateText::weekdayMonthDayFormat(locale)));
        durationLabel_->setText(DurationText::detailed(active->seconds));
    }
    promptLabel_->setVisible(!active);
    dayLabel_->setVisible(active.has_value());
    durationLabel_->setVisible(active.has_value());
    // A changed spacer size counts only once the layout is invalidated, which the end of this
    // method does. With no active day the gap drops to 0, leaving the prompt that width.
    spacer_->changeSize(active ? kDetailsGap : 0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    // Follows the selection, not the active day: a day that is active without being selected shows
    // its details but no clear button.
    clearButton_->setVisible(model_.selectedDate().has_value());
    // Lay the row out now, so that it never shows one day's text in the width of another's.
    detailsLayout_->invalidate();
    detailsLayout_->activate();
}

}  // namespace zavrino
