#include "Platform/Desktop/OpenPanel.h"

#include <QFileDialog>

#include <memory>

#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/MainQueue.h"

namespace desktop {
namespace {

OpenPanel::Presenter& presenter() {
    static OpenPanel::Presenter value;
    return value;
}

QFileDialog* makeDialog(const OpenPanel& panel, QWidget* parent) {
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (panel.canChooseDirectories && !panel.canChooseFiles) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(panel.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    dialog->setOption(QFileDialog::ReadOnly, !panel.canCreateDirectories);
    // The dialog has no place for a message of its own: the title says it.
    std::string title = panel.title;
    if (!panel.message.empty()) {
        title += (title.empty() ? "" : " — ") + panel.message;
    }
    if (!title.empty()) {
        dialog->setWindowTitle(QString::fromStdString(title));
    }
    if (!panel.prompt.empty()) {
        dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt));
    }
    if (panel.directoryURL) {
        dialog->setDirectory(QString::fromStdString(panel.directoryURL->string()));
    }
    return dialog;
}

std::vector<std::filesystem::path> chosen(QFileDialog* dialog) {
    std::vector<std::filesystem::path> paths;
    for (const QString& file : dialog->selectedFiles()) {
        paths.emplace_back(file.toStdString());
    }
    return paths;
}

}  // namespace

void OpenPanel::setPresenterForTesting(Presenter value) { presenter() = std::move(value); }

OpenPanel::Response OpenPanel::runModal() {
    if (presenter()) {
        auto [response, paths] = presenter()(*this, nullptr);
        // Anything but `ok` empties `urls`, so a choice from an earlier run never outlives a
        // cancel.
        urls = response == ok ? std::move(paths) : std::vector<std::filesystem::path>{};
        return response;
    }
    // The dialog has no parent to delete it, so the unique_ptr does, after the selection is read.
    std::unique_ptr<QFileDialog> dialog(makeDialog(*this, nullptr));
    const bool accepted = dialog->exec() == QDialog::Accepted;
    urls = accepted ? chosen(dialog.get()) : std::vector<std::filesystem::path>{};
    return accepted ? ok : cancel;
}

void OpenPanel::beginSheetModal(Window* window, std::function<void(Response)> completion) {
    if (presenter()) {
        auto [response, paths] = presenter()(*this, window);
        urls = response == ok ? std::move(paths) : std::vector<std::filesystem::path>{};
        // `urls` is already set here; only the completion waits, so callers see the same late call
        // as with a real sheet.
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
    QFileDialog* dialog = makeDialog(*this, window->widget());
    dialog->setWindowModality(Qt::WindowModal);
    // `finished` comes for both accepting and rejecting. The lambda keeps a bare `this`, which is
    // why the panel must outlive the sheet.
    QObject::connect(dialog, &QFileDialog::finished, [this, dialog, completion = std::move(completion)](int result) {
        const bool accepted = result == QDialog::Accepted;
        urls = accepted ? chosen(dialog) : std::vector<std::filesystem::path>{};
        // The dialog is still emitting its signal here, so its deletion waits for the event loop.
        dialog->deleteLater();
        if (completion) {
            completion(accepted ? ok : cancel);
        }
    });
    dialog->open();
}

}  // namespace desktop
