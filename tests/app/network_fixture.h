// Shared set-up of the main window's network tests: a started window on the "ETH port"
// medium whose host and port point at a loopback listener of the test, and no name
// resolver (any name but a dotted address is unknown).
#pragma once

#include <unistd.h>

#include <vector>

#include "app_fixture.h"
#include "net/async_socket.h"
#include "net/socket_error.h"
#include "tests/net/loopback.h"

namespace app::testing {

class NetworkTest : public AppTest {
 protected:
  void SetUp() override {
    previous_lookup_ = net::SetHostLookup([](const std::string&, in_addr_t&) {
      return net::kWsaHostNotFound;  // tests never ask a resolver
    });
    TesselForm& f = MakeForm();
    f.FormCreate();
    f.MediumComboBox.SetText("ETH port");
    f.HostNameEdit.SetText("127.0.0.1");
    f.PortEdit.SetText(listener.PortText());
    // The login dialogue of a Panasonic PBX (the load defaults leave these empty).
    f.RequirementEdit.SetText("-");
    f.LoginEdit.SetText("SMDR");
    f.PassEdit.SetText(kDefaultPbxPassword);
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    form.reset();
    net::SetHostLookup(previous_lookup_);
  }
  // A session up without the Connect button: the two steps the connection step runs.
  void OpenSession() {
    form->PrepareSession();
    form->RequestSession();
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(loop.RunUntil([&] { return form->StatusLabel.Caption() == "Connected"; }));
  }
  void Unlock() {
    form->SendEdit.UserSetText(form->AdvancedCode2);
    dialogs.messages.clear();
  }
  // Virtual milliseconds, in 50 ms steps, during which `lamp` was seen lit.
  std::vector<int> LitTimes(const ui::Image& lamp, int until_ms) {
    std::vector<int> lit;
    for (int t = 0; t <= until_ms; t += 50) {
      if (lamp.Visible()) lit.push_back(t);
      loop.AdvanceBy(ui::Millis(50));
    }
    return lit;
  }

  net::Listener listener;
  int peer = -1;
  net::HostLookup previous_lookup_;
};

}  // namespace app::testing
