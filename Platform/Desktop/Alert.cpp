/*
 * Turns an alert description into a Qt message box and reports the chosen button as a number. The
 * modal and the sheet path build the box in one helper, which stores the answers on it as
 * properties, and a second helper reads them back once the box has closed. A replaceable
 * presenter, held in one static, is asked before any box is built and answers in its place.
 */
#include "Platform/Desktop/Alert.h"

#include <QMessageBox>
#include <QPushButton>

#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/MainQueue.h"

namespace desktop {
namespace {

Alert::Presenter& presenter() {
    static Alert::Presenter value;
    return value;
}

QMessageBox* makeBox(const Alert& alert, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    switch (alert.alertStyle) {
        case Alert::Style::critical: box->setIcon(QMessageBox::Critical); break;
        case Alert::Style::warning: box->setIcon(QMessageBox::Warning); break;
        case Alert::Style::informational: box->setIcon(QMessageBox::Information); break;
    }
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (size_t i = 0; i < titles.size(); ++i) {
        auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        auto* button = box->addButton(QString::fromStdString(titles[i]), role);
        // The answer travels with the button: index 0 stores 1000, index 2 stores 1002.
        button->setProperty("orvaneResponse", static_cast<int>(Alert::firstButtonReturn + i));
        if (i == 0) {
            box->setDefaultButton(button);
        }
    }
    box->setProperty("orvaneButtonCount", static_cast<int>(titles.size()));
    return box;
}

// Must run before the box is destroyed. With two buttons and no click recorded, the answer is 1000
// + 2 - 1 = 1001.
Alert::Response responseOf(QMessageBox* box) {
    if (auto* clicked = box->clickedButton()) {
        bool ok = false;
        int value = clicked->property("orvaneResponse").toInt(&ok);
        if (ok) {
            return static_cast<Alert::Response>(value);
        }
    }
    // Closed without a button (Escape, the window's close button): the last
    // button, which is the cancelling one where there are several.
    const int count = box->property("orvaneButtonCount").toInt();
    return static_cast<Alert::Response>(Alert::firstButtonReturn + (count > 0 ? count - 1 : 0));
}

}  // namespace

void Alert::setPresenterForTesting(Presenter value) { presenter() = std::move(value); }

Alert::Response Alert::runModal() const {
    if (presenter()) {
        return presenter()(*this, nullptr);
    }
    QMessageBox* box = makeBox(*this, nullptr);
    box->exec();
    Response response = responseOf(box);
    delete box;
    return response;
}

void Alert::beginSheetModal(Window* window, std::function<void(Response)> completion) const {
    if (presenter()) {
        Response response = presenter()(*this, window);
        // Posted rather than called, so the rest of the caller's current turn runs before the
        // completion.
        foundation::MainQueue::post([completion = std::move(completion), response] {
            if (completion) {
                completion(response);
            }
        });
        return;
    }
    if (!window) {
        Response response = runModal();
        if (completion) {
            completion(response);
        }
        return;
    }
    QMessageBox* box = makeBox(*this, window->widget());
    box->setWindowModality(Qt::WindowModal);
    // Captures the box and the completion but not the alert, which may be gone by the time the
    // sheet closes.
    QObject::connect(box, &QMessageBox::finished, [box, completion = std::move(completion)](int) {
        Response response = responseOf(box);
        // The box is still emitting its signal here, so it can only be deleted once control is
        // back in the event loop.
        box->deleteLater();
        if (completion) {
            completion(response);
        }
    });
    box->open();
}

}  // namespace desktop
