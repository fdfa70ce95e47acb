// The shell: built with a first page and painted once; an error dialog opened and closed; and
// what the shell with its first page costs in heap and resident memory over a bare 500×920
// window. Runs under Qt's offscreen platform.

#include "BenchSupport.h"
#include "foundation/Detached.h"
#include "routes/AppPages.h"
#include "routes/DependencyContainer.h"
#include "startup/MyApp.h"
#include "theme/AppTheme.h"
#include "widgets/AppButton.h"
#include "widgets/AppDialogs.h"
#include "widgets/AppLogo.h"
#include "widgets/AppTitle.h"
#include "widgets/CustomTextField.h"
#include "widgets/DialogHost.h"
#include "widgets/DraggableScaffold.h"

#include <QPixmap>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// A first page of the shared widgets, as heavy as the sign-in page.
QWidget *firstPage() {
    auto *body = new QWidget;
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(32, 60, 32, 0);
    layout->setSpacing(16);
    layout->addWidget(new AppLogo(80), 0, Qt::AlignHCenter);
    layout->addWidget(new AppTitle(QStringLiteral("欢迎回来"), QStringLiteral("登录您的账户以继续")));
    auto *user = new CustomTextField(QStringLiteral("用户名"));
    user->setPrefixIcon(0xE497);
    auto *password = new CustomTextField(QStringLiteral("密码"), true);
    password->setPrefixIcon(0xE3B1);
    layout->addWidget(user);
    layout->addWidget(password);
    layout->addWidget(new AppButton(QStringLiteral("登录")));
    layout->addStretch();
    return new DraggableScaffold(body);
}

const AppPages::Registration kBenchPage{AppPage::route(QStringLiteral("/bench"), {}, &firstPage)};

std::unique_ptr<QWidget> bareWindow() {
    auto root = std::make_unique<QWidget>();
    root->resize(500, 920);
    root->show();
    return root;
}

// The shell with its first page in root, painted once.
MyApp *shellPainted(QWidget *root) {
    auto *app = new MyApp(root, MyApp::Options{QStringLiteral("/bench"), {}});
    app->run();
    QPixmap painted = root->grab();
    benchmark::DoNotOptimize(painted);
    return app;
}

void closeShell(std::unique_ptr<QWidget> &root) {
    root.reset();
    DependencyContainer::instance().clear();
    deliverPending();
}

void BM_ShellAndFirstPagePainted(benchmark::State &state) {
    for (auto _ : state) {
        auto root = bareWindow();
        shellPainted(root.get());
        state.PauseTiming();
        closeShell(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShellAndFirstPagePainted)->Unit(benchmark::kMillisecond);

void BM_DialogOpenedAndClosed(benchmark::State &state) {
    auto root = bareWindow();
    MyApp *app = shellPainted(root.get());
    deliverPending();
    const auto openAndClose = [&] {
        startDetached(QStringLiteral("bench"), [] {
            return AppDialogs::showError(QStringLiteral("无法连接到服务器，请检查网络连接或稍后再试"), QStringLiteral("网络连接错误"));
        });
        app->dialogHost().closeAll();
        deliverPending();
    };
    // Warm up caches (fonts, style sheets) before anything is counted.
    for (int i = 0; i < 20; ++i)
        openAndClose();
    const long long before = heapInUse();
    for (auto _ : state)
        openAndClose();
    for (int i = 0; i < 1000; ++i)
        openAndClose();
    state.counters["heap_growth_bytes_over_1000_more"] = static_cast<double>(heapInUse() - before);
    closeShell(root);
}
BENCHMARK(BM_DialogOpenedAndClosed)->Unit(benchmark::kMicrosecond);

void BM_ShellMemoryOverABareWindow(benchmark::State &state) {
    for (auto _ : state) {
        auto bare = bareWindow();
        QPixmap first = bare->grab();
        benchmark::DoNotOptimize(first);
        deliverPending();
        const long long heapBefore = heapInUse();
        const long long rssBefore = residentBytes();
        shellPainted(bare.get());
        deliverPending();
        state.counters["shell_heap_bytes"] = static_cast<double>(heapInUse() - heapBefore);
        state.counters["shell_rss_bytes"] = static_cast<double>(residentBytes() - rssBefore);
        closeShell(bare);
    }
}
BENCHMARK(BM_ShellMemoryOverABareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Fonts and the style are loaded once per process, before anything is measured.
    return runBenchmarks(argc, argv, BenchApplication::widgets, [] {
        auto warm = bareWindow();
        shellPainted(warm.get());
        closeShell(warm);
    });
}
