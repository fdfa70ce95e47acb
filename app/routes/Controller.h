#pragma once

#include <QObject>

// Base of the pages' controllers. The dependency container calls onInit() once, right after it
// made or received the instance, and onClose() once, when the route that owns the instance leaves
// (or remove() drops it). Controllers are held by std::shared_ptr: a coroutine that must outlive
// its page keeps a shared_ptr (or a QPointer checked after every co_await) to its controller.
class Controller : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void onInit() {}
    virtual void onClose() {}

    // True between onClose() and the instance's destruction: work still running for a page that
    // has left looks at it before touching anything the page would show.
    bool isClosed() const { return _closed; }

private:
    friend class DependencyContainer;
    bool _closed = false;
};
