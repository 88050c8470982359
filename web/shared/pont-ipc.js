// The one road from a page to the native back end: PellmoraIPC.invoke and
// PellmoraIPC.listen over whichever transport is present at the moment of the
// call (a host-provided replacement, the application's API object, or its
// internal IPC object).
(function (w) {
  'use strict';

  var API = '__PELLMORA__';
  var INTERNE = '__PELLMORA_INTERNALS__';
  var REMPLACEMENT = '__PELLMORA_IPC_MOCK__';

  var registre = Object.create(null);

  function rien() {}

  function erreur(message) {
    return new Error(message);
  }

  function remplacement() {
    var m = w[REMPLACEMENT];
    return m ? m : null;
  }

  function apiGlobale() {
    var a = w[API];
    return a && typeof a === 'object' ? a : null;
  }

  function interne() {
    var i = w[INTERNE];
    return i && typeof i === 'object' ? i : null;
  }

  function coreInvoke() {
    var a = apiGlobale();
    return a && a.core && typeof a.core.invoke === 'function' ? a.core : null;
  }

  function eventListen() {
    var a = apiGlobale();
    return a && a.event && typeof a.event.listen === 'function' ? a.event : null;
  }

  function interneInvoke() {
    var i = interne();
    return i && typeof i.invoke === 'function' ? i : null;
  }

  function isNative() {
    return coreInvoke() !== null || interneInvoke() !== null;
  }

  function appelerRemplacement(m, command, payload) {
    if (typeof m === 'function') return m(command, payload);
    if (typeof m.invoke === 'function') return m.invoke(command, payload);
    if (Object.prototype.hasOwnProperty.call(m, command)) {
      var h = m[command];
      return typeof h === 'function' ? h(payload) : h;
    }
    throw erreur('Commande mock IPC non definie : ' + command);
  }

  function invoke(command, args) {
    if (typeof command !== 'string' || command.length === 0) {
      return Promise.reject(erreur('Nom de commande IPC invalide.'));
    }
    var payload = args && typeof args === 'object' ? args : {};
    var m = remplacement();
    if (m) {
      try {
        return Promise.resolve(appelerRemplacement(m, command, payload));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    var core = coreInvoke();
    if (core) return core.invoke(command, payload);
    var i = interneInvoke();
    if (i) return i.invoke(command, payload);
    return Promise.reject(erreur('Bridge IPC natif indisponible pour la commande : ' + command));
  }

  function listen(eventName, callback) {
    if (typeof eventName !== 'string' || typeof callback !== 'function') return Promise.resolve(rien);
    var m = remplacement();
    if (m) {
      if (typeof m.listen === 'function') {
        try {
          return Promise.resolve(m.listen(eventName, callback)).then(function (u) {
            return typeof u === 'function' ? u : rien;
          });
        } catch (e) {
          return Promise.reject(e);
        }
      }
      var liste = registre[eventName] || (registre[eventName] = []);
      liste.push(callback);
      return Promise.resolve(function () {
        var l = registre[eventName];
        if (!l) return;
        var k = l.indexOf(callback);
        if (k >= 0) l.splice(k, 1);
      });
    }
    var ev = eventListen();
    if (ev) return ev.listen(eventName, callback);
    var i = interneInvoke();
    if (i && typeof i.transformCallback === 'function') {
      var handler = i.transformCallback(callback);
      return i
        .invoke('plugin:event|listen', { event: eventName, target: { kind: 'Any' }, handler: handler })
        .then(function (eventId) {
          return function () {
            return i.invoke('plugin:event|unlisten', { event: eventName, eventId: eventId }).then(
              function () {},
              function () {}
            );
          };
        });
    }
    return Promise.resolve(rien);
  }

  function emettreMock(eventName, payload) {
    var l = registre[eventName];
    if (!l || l.length === 0) return;
    var copie = l.slice();
    for (var k = 0; k < copie.length; k++) {
      try {
        copie[k]({ event: eventName, payload: payload });
      } catch (e) {
        // A failing listener does not keep the others from the event.
      }
    }
  }

  w.PellmoraIPC = Object.freeze({ isNative: isNative, invoke: invoke, listen: listen });
  w.__PELLMORA_IPC_MOCK_EMIT__ = emettreMock;
})(window);
