/*
 * Builds the white cards for the error, confirmation and update dialogs and shows them through the
 * current DialogHost. Each function creates a shared, still-empty DialogHandle and hands it to
 * every button. It then calls run(), which opens the card, fills in that handle and waits until
 * the dialog closes. Because the handle is shared, a button created before the dialog opens can
 * still close it later.
 */
#include "widgets/AppDialogs.h"

#include "foundation/AppLogger.h"
#include "theme/AppTheme.h"
#include "theme/MaterialIcon.h"
#include "widgets/AppButton.h"
#include "widgets/Columns.h"
#include "widgets/DialogHost.h"
#include "widgets/ScrollingText.h"
#include "widgets/TextLabels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Fixed colours: these cards stay white in both themes.
const QColor kErrorRed(0xF4, 0x43, 0x36);
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kGreyButton(0xE0, 0xE0, 0xE0);

QWidget *headerRow(char32_t icon, const QColor &iconColor, const QString &title, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(MaterialIcon::label(icon, 24, iconColor, row));
    // The title gets the stretch and wraps, while the 24-pixel icon keeps its size.
    layout->addWidget(TextLabels::wrapped(title, 18, QFont::Bold, row), 1);
    return row;
}

// A button that closes its dialog and then runs its action, once.
AppButton *closingButton(const QString &label, const QColor &background, const QColor &textColor,
                         std::optional<int> width, std::shared_ptr<DialogHandle> dialog, std::function<void()> action) {
    // The handle is shared, so the button uses whatever run() stores in it once the dialog is
    // open.
    return new AppButton(label, [dialog = std::move(dialog), action = std::move(action)] { dialog->closeThenRun(action); },
                         background, textColor, width);
}

// Sets the card look, opens content and completes when the dialog's result completes.
QCoro::Task<void> run(std::shared_ptr<DialogHandle> dialog, QWidget *content, DialogOptions options) {
    DialogHost *host = DialogHost::current();
    if (!host) {
        AppLogger::getInstance().warning(QStringLiteral("没有可显示对话框的窗口"));
        // With no host, nothing owns content, so it is deleted here and the task ends at once.
        delete content;
        co_return;
    }
    // These three override what the caller set; name and barrierDismissible pass through
    // unchanged.
    options.background = Qt::white;
    options.radius = AppDialogs::kCardRadius;
    options.padding = AppDialogs::kCardPadding;
    *dialog = host->open(content, options);
    auto closing = dialog->result();
    co_await closing;
}

} // namespace

QCoro::Task<void> AppDialogs::showError(QString message, QString title, QString confirmText,
                                        std::function<void()> onConfirm) {
    // Shared with the buttons: the handle exists only once the dialog is open.
    auto dialog = std::make_shared<DialogHandle>();
    QVBoxLayout *layout = nullptr;
    // column() returns the content widget and gives back, through layout, the layout the rows go
    // into.
    QWidget *content = column(layout);
    // 0xE238 is error_outline in the MaterialIcon table.
    layout->addWidget(headerRow(0xE238, kErrorRed, title, content));
    layout->addSpacing(16);
    // A stretch of 1 lets a long message take the spare height and scroll.
    layout->addWidget(new ScrollingText(message, 16, content), 1);
    layout->addSpacing(24);
    // A fixed width of 120, centred under the message.
    auto *button = closingButton(confirmText, kBlue, Qt::white, 120, dialog, std::move(onConfirm));
    layout->addWidget(button, 0, Qt::AlignHCenter);
    DialogOptions options;
    options.name = QStringLiteral("errorDialog");
    auto showing = run(dialog, content, options);
    co_await std::move(showing);
}

QCoro::Task<void> AppDialogs::showConfirmation(QString leftText, QString rightText, QString message,
                                               std::function<void()> leftAction, std::function<void()> rightAction,
                                               QString title) {
    auto dialog = std::make_shared<DialogHandle>();
    QVBoxLayout *layout = nullptr;
    QWidget *content = column(layout);
    layout->addWidget(TextLabels::wrapped(title, 18, QFont::Bold, content));
    layout->addSpacing(16);
    layout->addWidget(new ScrollingText(message, 16, content), 1);
    layout->addSpacing(24);
    auto *row = new QHBoxLayout;
    row->setSpacing(16);
    // Both buttons have stretch 1 and share the row equally.
    row->addWidget(closingButton(leftText, kGreyButton, AppTheme::textOnWhite, std::nullopt, dialog,
                                 std::move(leftAction)), 1);
    row->addWidget(closingButton(rightText, kBlue, Qt::white, std::nullopt, dialog, std::move(rightAction)), 1);
    layout->addLayout(row);
    DialogOptions options;
    options.name = QStringLiteral("confirmationDialog");
    auto showing = run(dialog, content, options);
    co_await std::move(showing);
}

QCoro::Task<void> AppDialogs::showConfirmDialog(QString leftText, QString message, std::function<void()> leftAction,
                                                std::function<void()> rightAction, QString title) {
    // Only the right button's text is fixed; both actions come from the caller.
    const QString restart = QStringLiteral("手动重启");
    auto showing = showConfirmation(std::move(leftText), restart, std::move(message), std::move(leftAction),
                                    std::move(rightAction), std::move(title));
    co_await std::move(showing);
}

QCoro::Task<void> AppDialogs::showUpdateDialog(bool forced, std::function<void()> onUpdate, QString notes,
                                               QString version) {
    auto dialog = std::make_shared<DialogHandle>();
    QVBoxLayout *layout = nullptr;
    QWidget *content = column(layout);
    layout->addWidget(headerRow(0xE636, kBlue, QStringLiteral("发现新版本"), content));
    layout->addSpacing(8);
    layout->addWidget(TextLabels::wrapped(QStringLiteral("最新版本: ") + version, 16, QFont::Medium, content));
    layout->addSpacing(16);
    layout->addWidget(TextLabels::wrapped(QStringLiteral("更新内容:"), 16, QFont::Medium, content));
    layout->addSpacing(8);
    auto *notesBox = new QFrame(content);
    notesBox->setObjectName(QStringLiteral("updateNotes"));
    notesBox->setAttribute(Qt::WA_StyledBackground);
    notesBox->setStyleSheet(QStringLiteral("QFrame#updateNotes { background: #F5F5F5; border-radius: 8px; }"));
    // A fixed height, so long notes scroll inside the box instead of growing the dialog.
    notesBox->setFixedHeight(150);
    auto *notesLayout = new QVBoxLayout(notesBox);
    notesLayout->setContentsMargins(12, 12, 12, 12);
    notesLayout->addWidget(new ScrollingText(notes, 14, notesBox));
    layout->addWidget(notesBox);
    layout->addSpacing(24);
    auto *row = new QHBoxLayout;
    row->setSpacing(16);
    // "Later" has an empty action, so it only closes the dialog.
    if (!forced)
        row->addWidget(closingButton(QStringLiteral("稍后更新"), kGreyButton, AppTheme::textOnWhite, std::nullopt,
                                     dialog, {}), 1);
    row->addWidget(closingButton(QStringLiteral("立即更新"), kBlue, Qt::white, std::nullopt, dialog,
                                 std::move(onUpdate)), 1);
    layout->addLayout(row);
    DialogOptions options;
    options.name = QStringLiteral("updateDialog");
    // A forced dialog ignores clicks on the barrier, which leaves "立即更新" as its only way to close.
    options.barrierDismissible = !forced;
    auto showing = run(dialog, content, options);
    co_await std::move(showing);
}
