#pragma once

#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace zavrino::platform {

/// A row that shows more when opened: a chevron and a label of the caller's making on top, and a
/// content area under them that is shown only while the group is expanded. A click on the label
/// or the chevron, or Space on the chevron, opens and closes it. The chevron is
/// "disclosureButton" to tests.
class DisclosureGroup : public QWidget {
    Q_OBJECT

  public:
    /// `label` is taken over and shown beside the chevron.
    explicit DisclosureGroup(QWidget* label, QWidget* parent = nullptr);

    QWidget* label() const { return label_; }
    /// Where the content goes; shown only while expanded.
    QWidget* content() const { return content_; }
    QVBoxLayout* contentLayout() const { return contentLayout_; }

    /// What assistive technology reads for the label and the chevron.
    void setAccessibleTitle(const QString& title);

    bool isExpanded() const;
    void setExpanded(bool expanded);

  signals:
    void expandedChanged(bool expanded);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QToolButton* chevron_;
    QWidget* label_;
    QWidget* content_;
    QVBoxLayout* contentLayout_;
    bool expanded_ = false;
};

}  // namespace zavrino::platform
