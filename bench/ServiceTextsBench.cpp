// What a long text of the service costs the window where it is shown: the time from handing it
// to the real widget until that widget is laid out and painted, offscreen, for each place such
// a text reached. Each case runs twice: with the text as the service sent it ("before": what the
// client showed until the texts were bounded) and with what the client now shows (a message cut
// by OutsideText, a field within the bound of a record, an expiry the client read). The window
// is frozen for as long as one iteration takes.

#include "BenchSupport.h"
#include "foundation/Detached.h"
#include "foundation/OutsideText.h"
#include "models/ServiceRecordBounds.h"
#include "modules/dashboard/widgets/NodeSelector.h"
#include "modules/dashboard/widgets/WrappedText.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "startup/MyApp.h"
#include "theme/AppTheme.h"
#include "widgets/AppDialogs.h"
#include "widgets/DialogHost.h"

#include <QPixmap>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

QWidget *emptyPage() {
    return new QWidget;
}

const AppPages::Registration kBenchPage{AppPage::route(QStringLiteral("/bench"), {}, &emptyPage)};

// A text of n characters as a refusal or release notes are written: CJK with punctuation.
QString serviceText(qsizetype n) {
    return QStringLiteral("账号已停用，请联系客服。").repeated(n / 12 + 1).left(n);
}

enum Shown { asSent = 0, asShownNow = 1 };

void label(benchmark::State &state, qsizetype sent, qsizetype shown) {
    state.SetLabel((state.range(1) == asSent ? "before: " : "after: ") + std::to_string(sent) + " sent, " +
                   std::to_string(shown) + " shown");
}

// The shell over a 500×920 window, as the client runs it.
class Shell {
public:
    Shell() : _root(std::make_unique<QWidget>()) {
        _root->resize(500, 920);
        _root->show();
        _app = new MyApp(_root.get(), MyApp::Options{QStringLiteral("/bench"), {}});
        _app->run();
        paint();
    }
    ~Shell() {
        _app->dialogHost().closeAll();
        deliverPending();
        _root.reset();
        DependencyContainer::instance().clear();
        deliverPending();
    }
    // Lays out and paints whatever is open, as the next frame would.
    void paint() { paintFrame(_root.get()); }
    void closeDialogs() {
        _app->dialogHost().closeAll();
        deliverPending();
    }

private:
    std::unique_ptr<QWidget> _root;
    MyApp *_app = nullptr;
};

// A text of the service opened in a dialog of the shell, laid out and painted.
void dialogShown(benchmark::State &state, const std::function<QCoro::Task<void>(QString)> &open) {
    const QString sent = serviceText(state.range(0));
    const QString shown = state.range(1) == asSent ? sent : OutsideText::shown(sent);
    Shell shell;
    for (auto _ : state) {
        startDetached(QStringLiteral("bench"), [&open, shown] { return open(shown); });
        shell.paint();
        state.PauseTiming();
        shell.closeDialogs();
        state.ResumeTiming();
    }
    label(state, sent.size(), shown.size());
}

// A refusal of the sign-in, shown in the error dialog.
void BM_SignInRefusalDialog(benchmark::State &state) {
    dialogShown(state, [](QString text) { return AppDialogs::showError(std::move(text), QStringLiteral("错误")); });
}
BENCHMARK(BM_SignInRefusalDialog)
    ->Args({10'000, asSent})
    ->Args({100'000, asSent})
    ->Args({100'000, asShownNow})
    ->Args({2'000'000, asShownNow})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Release notes of a forced update, shown in the update dialog.
void BM_ForcedUpdateDialog(benchmark::State &state) {
    dialogShown(state, [](QString notes) {
        return AppDialogs::showUpdateDialog(true, {}, std::move(notes), QStringLiteral("2.2.4"));
    });
}
BENCHMARK(BM_ForcedUpdateDialog)
    ->Args({10'000, asSent})
    ->Args({100'000, asSent})
    ->Args({100'000, asShownNow})
    ->Args({2'000'000, asShownNow})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One line of the dashboard in its column, laid out at the column's width and painted.
class Column {
public:
    explicit Column(QWidget *line) : _frame(std::make_unique<QWidget>()) {
        auto *layout = new QVBoxLayout(_frame.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(line);
        layout->addStretch();
        _frame->resize(468, 920);
        _frame->show();
    }
    void paint() {
        _frame->layout()->activate();
        paintFrame(_frame.get());
    }

private:
    std::unique_ptr<QWidget> _frame;
};

// A text set into a line of the dashboard, laid out and painted; put back to what the line
// shows without it between the runs.
void lineShown(benchmark::State &state, QWidget *line, const std::function<void(const QString &)> &set,
               const QString &without, const QString &sent, const QString &shown) {
    Column column(line);
    column.paint();
    for (auto _ : state) {
        set(shown);
        column.paint();
        state.PauseTiming();
        set(without);
        column.paint();
        state.ResumeTiming();
    }
    label(state, sent.size(), shown.size());
}

// The authorised node's name on the dashboard's node card. A name past the bound of a node's
// name now refuses the answer, so the longest name that can arrive is at that bound. The line
// wraps at every character of CJK text, and the time grows faster than the length.
void BM_NodeNameOnTheNodeCard(benchmark::State &state) {
    const QString sent = QStringLiteral("香港").repeated(state.range(0) / 2);
    const qsizetype arrives = state.range(1) == asSent ? sent.size() : std::min(sent.size(), ServiceRecordBounds::kNameChars);
    const QString placeholder = QStringLiteral("未选节点,点击加速自动获取");
    auto *selector = new NodeSelector({placeholder, [] {}, [] {}});
    lineShown(state, selector, [selector](const QString &name) { selector->setInputs({name, [] {}, [] {}}); }, placeholder,
              sent, sent.left(arrives));
}
BENCHMARK(BM_NodeNameOnTheNodeCard)
    ->Args({2'048, asSent})
    ->Args({10'000, asSent})
    ->Args({2'400'000, asShownNow})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The expiry line of the account card: any text of "expired_at" as sent, or the date the
// client read from it.
void BM_ExpiryOnTheAccountCard(benchmark::State &state) {
    const QString sent = serviceText(state.range(0));
    const QString shown = state.range(1) == asSent ? sent : QStringLiteral("2026-12-31 23:59:59");
    auto *line = new WrappedText;
    line->setTextFont(AppTheme::font(14));
    lineShown(state, line, [line](const QString &expiry) { line->setText(QStringLiteral("到期时间: ") + expiry); }, {}, sent,
              shown);
}
BENCHMARK(BM_ExpiryOnTheAccountCard)
    ->Args({10'000, asSent})
    ->Args({100'000, asShownNow})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Fonts and the style are loaded once per process, before anything is measured.
    return runBenchmarks(argc, argv, BenchApplication::widgets, [] { Shell warm; });
}
