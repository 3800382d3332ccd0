// A login page: a password field and no Stock store selector.
() => !!document.querySelector('input[type="password"]') && !document.querySelector('[name="mon_emp_stock_physique_affiche"]')
