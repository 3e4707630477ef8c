// Agenda model and its demonstration store. Published as one global object so that the agenda
// view and the main script can reach it without modules.
var CalendarData = {};
