// Agenda view: publishes `Agenda.render(ws)`, which the workspace view calls while the "Agenda"
// tab is open.
var Agenda = {
  render(ws) {},
};
