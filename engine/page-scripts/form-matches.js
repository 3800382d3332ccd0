// Whether every analysed control with a requested value still holds exactly that value: a
// table read from the page is only this request's while the form says so.
(fields, request) => {
  const locate = (d) => {
    const all = Array.from(document.getElementsByTagName(d.tag));
    return (d.id && all.find((el) => el.id === d.id)) || (d.name && all.find((el) => el.getAttribute('name') === d.name)) ||
      all[d.index] || null;
  };
  const pairs = [['stock', 'storeId'], ['date', 'date'], ['method', 'method'], ['hide', 'hide']];
  return pairs.every(([key, field]) => {
    const d = fields[key];
    const value = request[field];
    if (!d || value === undefined || value === null) return true;
    const el = locate(d);
    return el !== null && String(el.value) === String(value);
  });
}
