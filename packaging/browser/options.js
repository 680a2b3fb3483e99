'use strict';

const api = globalThis.browser ?? globalThis.chrome;

for (const element of document.querySelectorAll('[data-text]')) {
  element.textContent = api.i18n.getMessage(element.dataset.text);
}

const takeOver = document.getElementById('take-over');
api.storage.local.get({ takeOver: false }).then((stored) => {
  takeOver.checked = stored.takeOver === true;
});
takeOver.addEventListener('change', () => {
  api.storage.local.set({ takeOver: takeOver.checked });
});

document.getElementById('check').addEventListener('click', async () => {
  const status = document.getElementById('status');
  try {
    const reply = await api.runtime.sendNativeMessage('org.quorvel.browser_host', { ping: true });
    status.textContent = api.i18n.getMessage(reply?.ok ? 'options_connected' : 'error_other');
  } catch {
    status.textContent = api.i18n.getMessage('error_no_host');
  }
});
